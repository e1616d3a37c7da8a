"""A bound on calls that must end: SIGALRM's handler raises inside the call, which the
module's own interrupt polling turns into an exception from sample."""

import contextlib
import signal


@contextlib.contextmanager
def time_bound(seconds):
    def expire(signum, frame):
        raise TimeoutError(f"call ran for more than {seconds} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
