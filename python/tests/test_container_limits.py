"""The library in a container: under a memory cgroup's limit and a CPU quota.

Each case makes a cgroup below this process's own, runs a child process in it and removes it
afterwards; where the machine lets no test make one, the case is skipped with the reason. The
whole trial of 50 pairs is bench/container_trials.py.
"""
import os

import pytest

import cgroup_support as cg

# 1080p pairs compared at concurrency 16 in a 512 MiB memory cgroup: a pair for every worker, each
# needing more than a sixteenth of the room, so the budget must hold most of them back.
PAIRS = 16
LIMIT = 512 << 20
CONCURRENCY = 16


def _cgroup(controller, settings, name):
    try:
        return cg.ChildCgroup(controller, settings, name).__enter__()
    except cg.Unavailable as e:
        pytest.skip(str(e))


@pytest.fixture
def memory_cgroup():
    group = _cgroup("memory", cg.memory_limit(LIMIT), "quorvex-test-memory")
    yield group
    group.__exit__(None, None, None)


@pytest.fixture
def cpu_cgroup():
    group = _cgroup("cpu", cg.cpu_quota(100000), "quorvex-test-cpu")
    yield group
    group.__exit__(None, None, None)


@pytest.fixture(scope="module")
def pairs(tmp_path_factory):
    root = tmp_path_factory.mktemp("pairs")
    cg.make_pairs(root, PAIRS)
    return root


def _batch(root, out, procs):
    done = cg.run_child(cg.BATCH, procs, root, out, CONCURRENCY)
    assert done.returncode == 0, (done.returncode, done.stderr[-4000:])
    return cg.normalised_receipts(done.stdout.strip().splitlines()[-1], out)


def test_a_batch_of_1080p_pairs_completes_within_a_memory_cgroup(memory_cgroup, pairs, tmp_path):
    limited = _batch(pairs, tmp_path / "limited", [memory_cgroup.procs])
    unlimited = _batch(pairs, tmp_path / "unlimited", [])
    assert len(limited) == PAIRS
    assert sorted(r["path"] for r in limited) == sorted(str(pairs / "S" / f"p{i:03}.png") for i in range(PAIRS))
    assert all(r["sections"][0]["exit_code"] in (0, 1) for r in limited)
    assert limited == unlimited


def test_the_pool_starts_no_more_threads_than_the_cpu_quota_allows(cpu_cgroup):
    done = cg.run_child(cg.THREADS, [cpu_cgroup.procs])
    assert done.returncode == 0, done.stderr[-4000:]
    before, after = map(int, done.stdout.split())
    # A quota of one CPU: the caller is the one; the pool adds none.
    assert after - before <= 1 - 1, (before, after, os.cpu_count())
