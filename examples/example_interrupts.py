"""How a run of the examples stops on SIGINT (Ctrl-C), SIGTERM or SIGHUP (its
terminal or ssh session closed; not under nohup), all alike: in one line
saying what the output folder holds, with exit status 130, within a
fraction of a second whatever it is doing, and never half-way through
putting its outputs in place.

The package's long calls run in C++ with the GIL released, and Python acts
on a signal only between bytecodes of the main thread: each call therefore
runs in a worker thread while the main thread waits in short steps, and so
hears the signal within one step. A worker cannot be stopped; a run that
stops while one works leaves by os._exit. The code that changes the output
folder runs with signals deferred (signals_deferred), and acts on one that
came once the folder is in a state it can name.

Run as a script, an example blocks these signals in its first line,
which imports only Python's signal module (under a millisecond), and holds
the handlers from there (hold_until_exit, which then unblocks them: a signal
that came meanwhile is acted on at once) to the end of the process, which it
leaves by os._exit once main has returned (exit_after): Python's own ending
(threads joined, modules torn down) would run code where a signal could only
end in a traceback. Outside main, a signal ends the process in the handler
itself, in the same one line.

A script's standard output and error may be closed or go nowhere (a job
started by a scheduler or a service), or their reader may stall (a full
pipe): what it prints then goes nowhere, or, once a signal has come, waits
WRITE_GRACE at most, and its exit status still says what happened to the
outputs (StreamGuard).

The examples, example_checks.py and example_runs.py import it from this
folder, as the examples import example_checks.py; copy them all along with
either example.
"""

import contextlib
import functools
import io
import os
import select
import signal
import socket
import stat
import sys
import threading
import time

INTERRUPT_STATUS = 130
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)  # what ends a run
WAIT_STEP = 0.1  # s
# How long a run stopped while writing waits for a write still under way in
# its worker, which can no longer land anything in the output folder (see
# example_runs.clear_run_folder), before it leaves without it.
WRITER_GRACE = 0.5  # s
# How long, once a signal has come, a run waits in all for its standard
# streams to take what it prints (its last line), should their reader have
# stalled, before it drops it and ends (StreamGuard).
WRITE_GRACE = 1.0  # s


class Interrupted(BaseException):
    """A signal of SIGNALS that ends the run."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


# What the output folder holds when a run stops before writing anything.
NOTHING_WRITTEN = "nothing was written"


class RunState:
    """The run's state as the signal handler and the last line need it."""
    deferring = 0  # > 0 while the main thread changes the output folder
    pending = None  # the first signal that came
    step = None  # what the run does, named in the last line: "ss3t_fit"
    busy = False  # a worker thread still runs
    call_ended = None  # set once the worker of the last call has ended, which may be later than the main thread
    outcome = NOTHING_WRITTEN  # what the output folder holds, should the run stop now
    at_end = []  # what the run undoes as it ends, however it ends: the lock on its output folder
    held = False  # the handlers stay until the process exits (hold_until_exit)
    running = False  # main runs (exit_after): outside it, a signal ends the process in the handler
    streams_deadline = None  # once a signal has come, when the standard streams stop being waited for


class StreamGuard:
    """sys.stdout or sys.stderr of a script, written straight to its
    descriptor, never blocking for longer than a step: a stream that cannot
    be written (closed, None, or a pipe whose reader is gone) takes what is
    printed to it and drops it, rather than ending the run with an error;
    one that takes nothing (a pipe or a terminal whose reader has stalled)
    holds the run up as a full stream does, but only until a signal has
    come: from then on, what it does not take within WRITE_GRACE is dropped,
    so that the run ends in moments, its exit status saying what became of
    the outputs. A stream that is not Python's own file, or has no
    descriptor, is written through, as it is."""

    def __init__(self, stream):
        self.stream, self.fd, self.socket = stream, None, None
        if not isinstance(stream, io.TextIOWrapper):  # not Python's own: written through
            return
        try:
            stream.flush()
            fd = stream.fileno()
            mode = os.fstat(fd).st_mode
        except (AttributeError, OSError, ValueError):
            return
        self.encoding, self.errors = stream.encoding, stream.errors or "strict"
        self.fd = fd
        if stat.S_ISSOCK(mode):  # a service's journal: sent with MSG_DONTWAIT
            with contextlib.suppress(OSError):
                self.socket = socket.socket(fileno=os.dup(fd))
        elif stat.S_ISFIFO(mode) or stat.S_ISCHR(mode):
            # A descriptor of its own, opened anew: O_NONBLOCK set on the
            # one inherited would be set for every process sharing it.
            with contextlib.suppress(OSError):
                self.fd = os.open(f"/proc/self/fd/{fd}", os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)

    def write(self, text):
        if self.stream is None:
            return len(text)
        if self.fd is None:
            try:
                return self.stream.write(text)
            except (OSError, ValueError):
                self.stream = None  # what follows goes nowhere too
            return len(text)
        try:
            data = memoryview(text.encode(self.encoding, self.errors))
        except UnicodeError:  # a character the stream's encoding lacks: shown escaped
            data = memoryview(text.encode(self.encoding, "backslashreplace"))
        while data:
            try:
                data = data[self.put(data[:select.PIPE_BUF]):]
                continue
            except BlockingIOError:
                pass
            except (OSError, ValueError):
                self.stream = None
                break
            if not self.room():
                break  # a signal came, and the stream took nothing within WRITE_GRACE: dropped
        return len(text)

    def put(self, data):
        """Writes what of `data` the stream takes now, without waiting: how
        much; BlockingIOError when it takes nothing."""
        if self.socket is not None:
            return self.socket.send(data, socket.MSG_DONTWAIT)
        if not self.ready(0):  # the descriptor may be one that blocks: PIPE_BUF bytes fit once it is ready
            raise BlockingIOError
        return os.write(self.fd, data)

    def ready(self, wait):
        """Whether the stream takes more within `wait` seconds."""
        poll = select.poll()
        poll.register(self.socket or self.fd, select.POLLOUT)
        return bool(poll.poll(max(wait, 0.0) * 1000))

    def room(self):
        """Waits a step for the stream to take more: False once a signal has
        come and WRITE_GRACE since has passed."""
        now = time.monotonic()
        if RunState.pending is not None:
            if RunState.streams_deadline is None:
                RunState.streams_deadline = now + WRITE_GRACE
            if now >= RunState.streams_deadline:
                return False
        self.ready(WAIT_STEP if RunState.pending is None else min(WAIT_STEP, RunState.streams_deadline - now))
        return True

    def flush(self):
        if self.stream is not None and self.fd is None:
            try:
                self.stream.flush()
            except (OSError, ValueError):
                self.stream = None

    def __getattr__(self, name):
        return getattr(self.stream, name)


def guard_streams():
    """Standard descriptors 0 to 2 open (on /dev/null where closed), so
    that no file the run opens takes one of their numbers, which a write to
    stderr from the package would then reach; sys.stdout and sys.stderr
    guarded (StreamGuard)."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            opened = os.open(os.devnull, os.O_RDWR)  # the lowest free number: fd itself
            if opened != fd:
                os.dup2(opened, fd)
                os.close(opened)
    sys.stdout, sys.stderr = StreamGuard(sys.stdout), StreamGuard(sys.stderr)


def flush_streams():
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError, RuntimeError):  # RuntimeError: the handler came during a write to it
            pass


def report(signum):
    """The last line of an interrupted run on stderr, after what stdout
    still holds; a stream it cannot be written to is passed over."""
    during = f" during {RunState.step}" if RunState.step else ""
    line = f"interrupted ({signal.Signals(signum).name}){during}: {RunState.outcome}"
    flush_streams()
    if sys.stderr is None:
        return INTERRUPT_STATUS
    try:
        print(line, file=sys.stderr, flush=True)
    except (OSError, ValueError, RuntimeError):
        try:
            os.write(2, f"{line}\n".encode())
        except OSError:
            pass
    return INTERRUPT_STATUS


def ending_signals():
    """The signals of SIGNALS that end this run: SIGHUP only where the run
    was not started to ignore it (under nohup, which a run to outlast its
    terminal is started with)."""
    return tuple(number for number in SIGNALS
                 if number != signal.SIGHUP or signal.getsignal(number) != signal.SIG_IGN)


def end_of_run():
    """Runs what the run undoes as it ends (RunState.at_end), once."""
    while RunState.at_end:
        RunState.at_end.pop()()


def on_signal(signum, frame):
    """The first signal ends the run, now or at the end of a deferred
    stretch; a second one (Ctrl-C pressed again) changes nothing, so that
    the clean-up of the first runs to its end."""
    if RunState.pending is not None:
        return
    RunState.pending = signum
    if RunState.deferring:
        return
    if RunState.held and not RunState.running:  # the imports, or main has returned: nothing to unwind
        os._exit(report(signum))
    raise Interrupted(signum)


@contextlib.contextmanager
def signals_deferred():
    """A stretch of the main thread that changes the output folder and must
    run to its end: a signal within it is kept in RunState.pending and acted
    on at the end, once the stretch has set RunState.outcome to what the
    folder then holds. (A stretch that ends in an exception ends the run
    with it.)"""
    RunState.deferring += 1
    try:
        yield
    finally:
        RunState.deferring -= 1
    if RunState.pending is not None and not RunState.deferring:
        raise Interrupted(RunState.pending)


def hold_until_exit():
    """A script's first step after blocking SIGNALS: from here
    until the process exits, they end the run in one line with exit status
    130, through the imports too (before main, nothing was written); one
    that came while they were blocked does so now. The standard streams are
    guarded (guard_streams). The script ends with exit_after(main)."""
    RunState.held, RunState.running = True, False
    guard_streams()
    for number in ending_signals():
        signal.signal(number, on_signal)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, SIGNALS)


def exit_after(main):
    """A script's last step: main() with the command line, then the end of
    the process with main's exit status, by os._exit once the streams are
    flushed. A SystemExit's text goes to stderr with status 1, as Python
    prints it; a fault of the script's own, its traceback."""
    try:
        try:
            RunState.running = True
            main()
            status = 0
        except SystemExit as stop:
            status = stop.code if isinstance(stop.code, int) else 0 if stop.code is None else 1
            if not isinstance(stop.code, (int, type(None))):
                print(stop.code, file=sys.stderr)
        except Interrupted:
            raise
        except BaseException:
            import traceback  # only a fault of the script's own comes here
            traceback.print_exc()
            status = 1
        finally:
            RunState.running = False  # from here, a signal ends the process in the handler
    except Interrupted as stop:  # came between the steps above, outside main's own handling
        status = report(stop.signum)
    flush_streams()
    os._exit(status)


def handles_interrupts(main):
    """The example's main(argv), run with SIGNALS ending it in one
    line on stderr, "interrupted (SIGINT) during ss3t_fit: nothing was
    written", with exit status 130. Called from another program, it puts
    back the handlers in place before when it returns; in a script, those
    of hold_until_exit stay."""

    @functools.wraps(main)
    def run(argv=None):
        if threading.current_thread() is not threading.main_thread():
            return main(argv)  # handlers can only be set on the main thread
        RunState.deferring, RunState.pending, RunState.step = 0, None, None
        RunState.busy, RunState.call_ended = False, None
        RunState.outcome, RunState.at_end, RunState.streams_deadline = NOTHING_WRITTEN, [], None
        previous = {} if RunState.held else {number: signal.signal(number, on_signal) for number in ending_signals()}
        try:
            return main(argv)
        except Interrupted as stop:
            end_of_run()  # first: the line says what the folder holds once the run has let go of it
            report(stop.signum)
            if RunState.busy:  # a call of the package still runs, and nothing waits for it
                os._exit(INTERRUPT_STATUS)
            raise SystemExit(INTERRUPT_STATUS) from None
        finally:
            end_of_run()
            for number, handler in previous.items():
                signal.signal(number, handler)

    return run


def in_worker(step, function, *args, **kwargs):
    """function(*args, **kwargs) in a worker thread, the main thread waiting
    in steps of WAIT_STEP so that a signal is acted on at once; `step` names
    the work in the line of an interrupt. Its exception is raised here."""
    if threading.current_thread() is not threading.main_thread():
        return function(*args, **kwargs)
    outcome, ended = {}, threading.Event()

    def work():
        try:
            outcome["value"] = function(*args, **kwargs)
        except BaseException as error:  # handed to the main thread
            outcome["error"] = error
        finally:
            ended.set()

    worker = threading.Thread(target=work, name=step, daemon=True)
    before, RunState.step, RunState.busy, RunState.call_ended = RunState.step, step, True, ended
    worker.start()
    # Waits on the event, not by Thread.join: a join that a signal handler's
    # exception stops can leave the thread marked as ended while it runs.
    while not ended.wait(WAIT_STEP):
        pass
    worker.join()
    RunState.step, RunState.busy = before, False
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")
