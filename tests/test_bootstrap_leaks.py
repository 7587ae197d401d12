"""Reference leaks in the function type, the binding errors, the traceback entries and
the finder: resident memory and reference counts stay flat over many calls."""
import os
import sys

import pytest

from tarvix_cf import cfr_helper, compiledtarvix
from test_reliability_support import resident_kib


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
    # Under the sanitizer, freed memory is held back (up to 4 MiB, see scripts/sanitize)
    # before it is reused, which the resident size shows; a leak of one small object per
    # call would still grow it by more than 9 MiB.
    allowance = 2048 + (4096 if os.environ.get("TARVIX_CF_SANITIZED") else 0)
    assert resident_kib() - before < allowance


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
