"""Reference leaks in the function type, the binding errors, the traceback entries and
the finder: resident memory and reference counts stay flat over many calls."""
import sys

import pytest

from tarvix_cf import cfr_helper, compiledtarvix


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def failing_binding():
    try:
        cfr_helper.get_N(1, x=2)
    except TypeError:
        pass


def failing_body():
    try:
        cfr_helper.get_N(2, None)
    except TypeError:
        pass


finder = compiledtarvix.CythonPackageMetaPathFinder("tarvix_cf.")


def lookup():
    finder.find_module("tarvix_cf.cfr_helper", None)
    finder.find_module("elsewhere", None)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.parametrize("call", [failing_binding, failing_body, lookup])
def test_resident_memory_stays_flat(call):
    for _ in range(20_000):
        call()
    before = resident_kib()
    for _ in range(100_000):
        call()
    assert resident_kib() - before < 2048


def test_arguments_and_results_are_not_leaked():
    argument = object()
    refs = sys.getrefcount(argument)
    for _ in range(1000):
        try:
            cfr_helper.get_N(argument, argument, argument)
        except TypeError:
            pass
        try:
            cfr_helper.get_N(argument, M=argument)
        except TypeError:
            pass
    assert sys.getrefcount(argument) == refs
    value = 12345678901234567890
    refs = sys.getrefcount(value)
    for _ in range(1000):
        cfr_helper.get_N(1, 1, value)
    assert sys.getrefcount(value) == refs
