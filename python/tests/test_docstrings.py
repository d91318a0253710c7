"""Every example in the package's docstrings, run as a doctest."""
from __future__ import annotations

import doctest
import pkgutil
import unittest
from typing import Any

import chacha20


def load_tests(loader: unittest.TestLoader, tests: unittest.TestSuite, pattern: Any) -> Any:
    names = ["chacha20"] + ["chacha20." + m.name for m in pkgutil.iter_modules(chacha20.__path__)]
    examples = 0
    for name in names:
        suite = doctest.DocTestSuite(name, optionflags=doctest.ELLIPSIS)
        examples += suite.countTestCases()
        tests.addTests(suite)
    # A doctest finder that found nothing would pass: the package has some.
    tests.addTest(unittest.FunctionTestCase(lambda: None if examples >= 2 else _none(examples)))
    return tests


def _none(examples: int) -> None:
    raise AssertionError("only %d docstrings with examples found in the package" % examples)


if __name__ == "__main__":
    unittest.main()
