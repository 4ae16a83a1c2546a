"""Waiting, from the tests' thread, for what the relay, the viewer or the agent report."""

import time


def wait_until(cond, predicate, timeout, failure, give_up=None, tick=None):
    """Returns predicate()'s first true value, read under `cond` each time it is notified.

    Raises AssertionError(failure()) after `timeout` seconds, or as soon as give_up() is true.
    `tick` bounds each wait, for what no notification reports (a process that ended).
    """
    deadline = time.monotonic() + timeout
    with cond:
        while True:
            value = predicate()
            if value:
                return value
            left = deadline - time.monotonic()
            if left <= 0 or (give_up is not None and give_up()):
                raise AssertionError(failure())
            cond.wait(left if tick is None else min(left, tick))
