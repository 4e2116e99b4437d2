"""What Python hosts do to the module in their process: fork after using it, end with work in flight.

A child forked after the parent's first call is a normal process: whatever thread does the work in
it (its main thread, compare_maps's worker, a batch's workers, a Python thread, the workers of a
fork multiprocessing pool), it ends with status 0 and the parent's results. A host that ends while
its daemon threads are inside a call ends with its own status, with no crash on the way out, and a
batch folder it leaves resumes to a receipt per input.

Each trial runs in a process of its own (host_support.py), on 1280x800 page captures; a hang is
caught by a guard of several minutes and counts as a failure. Every scenario runs a few times here;
bench/host_trials.py runs them many times and counts the outcomes.
"""
import pathlib

import pytest

import quorvex._native as q

import host_support

RUNS = 3
PKG = pathlib.Path(q.__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def captures(tmp_path_factory):
    return host_support.make_captures(tmp_path_factory.mktemp("host-captures"))


def _trials(scenario, captures, tmp_path):
    for run in range(RUNS):
        outcome = host_support.trial(scenario, PKG, captures, tmp_path / f"run-{run}")
        assert outcome.kind == "ok", f"run {run + 1} of {RUNS}: {outcome!r}"


@pytest.mark.parametrize("scenario", host_support.FORK_SCENARIOS)
def test_a_child_forked_after_a_call_works_and_gives_the_parents_results(captures, tmp_path, scenario):
    _trials(scenario, captures, tmp_path)


@pytest.mark.parametrize("scenario", host_support.EXIT_SCENARIOS)
def test_a_host_ending_with_work_in_flight_ends_cleanly_with_its_own_status(captures, tmp_path, scenario):
    _trials(scenario, captures, tmp_path)
