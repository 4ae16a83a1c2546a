#!/usr/bin/python3
"""Runs the enrolment ceremony of the real agent program against the independent relay and viewer
of tests/peer, N times in a row, and counts the runs in which the relay got both the sealed
HOST_IDENTITY and the ceremony's close 4002 "client_closed".

Usage: bench/enrolment_runs.py [N] [--slow-read SECONDS]
  N             runs (default 20)
  --slow-read   once HOST_IDENTITY came, the relay reads the ceremony's socket only every SECONDS
                (default 0: at full speed, as a plain relay does)
Needs the agent built (build/default/app/ovane-vozada, or OVANE_AGENT_BINARY). Runs itself inside
scripts/test-env."""

import argparse
import os
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

if os.environ.get("OVANE_TEST_ENV_INNER") != "1":
    os.execv(os.path.join(REPO, "scripts", "test-env"),
             [os.path.join(REPO, "scripts", "test-env"), "/usr/bin/python3"] + sys.argv)

os.environ["PYTHONDONTWRITEBYTECODE"] = "1"
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(REPO, "tests", "peer"))

import protocol as p  # noqa: E402
import test_agent  # noqa: E402


def one_run(slow_read):
    case = test_agent.AgentAgainstAnotherPeer("test_enrolment_announces_the_identity_then_"
                                              "closes_as_client")
    case.setUp()
    try:
        _completion, _pin, announced, end = case.enrolment_outcome(slow_read,
                                                                   compare_words=False)
        return announced is not None, end
    finally:
        case.doCleanups()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("runs", nargs="?", type=int, default=20)
    parser.add_argument("--slow-read", type=float, default=0.0)
    args = parser.parse_args()
    slow_read = args.slow_read if args.slow_read > 0 else None

    both = announced_count = closed_count = 0
    started = time.monotonic()
    for i in range(1, args.runs + 1):
        try:
            announced, end = one_run(slow_read)
        except Exception as e:  # a run that did not reach the confirmation counts as lost
            print("run %2d: error before the end of the ceremony: %s" % (i, e), flush=True)
            continue
        closed = end == ("close",) + p.CLIENT_CLOSED
        announced_count += announced
        closed_count += closed
        both += announced and closed
        print("run %2d: HOST_IDENTITY %s, end of the connection %s" %
              (i, "received" if announced else "MISSING", end), flush=True)
    print("relay reading %s: %d of %d runs got both HOST_IDENTITY and the close 4002 "
          "client_closed (HOST_IDENTITY %d, close %d; %.1f s)" %
          ("every %.2f s after HOST_IDENTITY" % args.slow_read if slow_read else "at full speed",
           both, args.runs, announced_count, closed_count, time.monotonic() - started))


if __name__ == "__main__":
    main()
