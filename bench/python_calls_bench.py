"""Every call of the package at every size, timed per call, for one package
tree: so that two trees (a release and the work on it) can be set side by
side over the same module files.

The calls: a kept ``ChaCha20``'s ``update`` and ``update_into``; a new
``ChaCha20`` and one ``update`` ("once"); ``ChaCha20Poly1305``'s
``encrypt``, ``decrypt`` and their ``_into`` forms; ``XChaCha20Poly1305``'s
``seal`` and ``open``; the secretstream's ``push``, ``pull`` and their
``_into`` forms; and the making of each object. Only the public API of
release 1.2 is used, so any tree since then can be timed. Each measurement
is the median of the repetitions, all cases timed in turn within each
repetition; ``pull`` pulls messages pushed beforehand, untimed, a batch per
repetition.

    python_calls_bench.py --package DIR --modules DIR --json OUT.json
    python_calls_bench.py --package DIR --modules DIR --check   # each call runs; no timing
    python_calls_bench.py --compare BEFORE.json [BEFORE2.json ...] --against AFTER.json [...]

``--package`` is the folder that holds the ``chacha20`` package; ``--modules``
the folder of the ``_chacha20`` and ``_chacha20poly1305`` module files.
``--compare`` takes the best (least) time of each call over the runs given
for each side and prints the Markdown table of both.
"""
from __future__ import annotations

import argparse
import glob
import json
import os
import statistics
import sys
import time
from typing import Any, Callable, Dict, List, Tuple

SIZES = [64, 1024, 16384, 65536, 1 << 20]
KEY = bytes(range(32))
NONCE = bytes(range(12))
XNONCE = bytes(range(24))
# At most this many bytes of messages are pushed ahead for one batch of pulls.
PULL_BUDGET = 64 << 20

#: (call, size) -> makes a runner of ``calls`` calls.
Runner = Callable[[], None]
Maker = Callable[[int], Runner]


def statement(code: str, namespace: Dict[str, Any]) -> Maker:
    """A loop of ``calls`` runs of the statement ``code`` written out, as
    timeit writes it (but with the collector on), so that every case is a
    call as a program writes it, with no wrapper of the benchmark's."""
    source = "def run():\n    for _ in range(calls):\n        %s\n" % code

    def make(calls: int) -> Runner:
        scope = dict(namespace, calls=calls)
        exec(compile(source, "<%s>" % code, "exec"), scope)
        run: Runner = scope["run"]
        return run
    return make


def cases(chacha20: Any) -> Dict[Tuple[str, int], Maker]:
    from chacha20.secretstream import SecretStreamDecryptor, SecretStreamEncryptor

    found: Dict[Tuple[str, int], Maker] = {}
    objects = {
        "ChaCha20": chacha20.ChaCha20, "XChaCha20": chacha20.XChaCha20,
        "ChaCha20Poly1305": chacha20.ChaCha20Poly1305,
        "Encryptor": SecretStreamEncryptor, "Decryptor": SecretStreamDecryptor,
        "kept": chacha20.ChaCha20(KEY, NONCE), "aead": chacha20.ChaCha20Poly1305(KEY),
        "box": chacha20.XChaCha20Poly1305(KEY), "writer": SecretStreamEncryptor(KEY),
        "KEY": KEY, "NONCE": NONCE, "XNONCE": XNONCE,
    }
    objects["header"] = objects["writer"].header
    calls = {
        "update": "kept.update(data)", "update_into": "kept.update_into(data, out)",
        "once": "ChaCha20(KEY, NONCE).update(data)",
        "encrypt": "aead.encrypt(NONCE, data)", "decrypt": "aead.decrypt(NONCE, sealed)",
        "encrypt_into": "aead.encrypt_into(NONCE, data, out)",
        "decrypt_into": "aead.decrypt_into(NONCE, sealed, out)",
        "seal": "box.seal(data)", "open": "box.open(boxed)",
        "push": "writer.push(data)", "push_into": "writer.push_into(data, out)",
    }
    for size in SIZES:
        data = bytes(size)
        namespace = dict(objects, data=data, out=bytearray(size + 40),
                         sealed=objects["aead"].encrypt(NONCE, data),
                         boxed=objects["box"].seal(data))
        for name, code in calls.items():
            found[(name, size)] = statement(code, namespace)
        found[("pull", size)] = pulls(SecretStreamEncryptor, SecretStreamDecryptor, data, False)
        found[("pull_into", size)] = pulls(SecretStreamEncryptor, SecretStreamDecryptor, data,
                                           True)
    made = {"new ChaCha20": "ChaCha20(KEY, NONCE)", "new XChaCha20": "XChaCha20(KEY, XNONCE)",
            "new ChaCha20Poly1305": "ChaCha20Poly1305(KEY)",
            "new SecretStreamEncryptor": "Encryptor(KEY)",
            "new SecretStreamDecryptor": "Decryptor(KEY, header)"}
    for name, code in made.items():
        found[(name, 0)] = statement(code, objects)
    return found


def pulls(encryptor: Any, decryptor: Any, data: bytes, into: bool) -> Maker:
    """Pulls of ``calls`` messages of ``data``, pushed when the runner is made."""
    out = bytearray(len(data))

    def make(calls: int) -> Runner:
        writer = encryptor(KEY)
        messages = [writer.push(data) for _ in range(calls)]
        reader = decryptor(KEY, writer.header)
        if into:
            def run() -> None:
                for message in messages:
                    reader.pull_into(message, out)
        else:
            def run() -> None:
                for message in messages:
                    reader.pull(message)
        return run
    return make


def seconds_per_call(make: Maker, calls: int) -> float:
    run = make(calls)
    started = time.perf_counter()
    run()
    return (time.perf_counter() - started) / calls


def calibrate(make: Maker, size: int, seconds: float, pulled: bool) -> int:
    calls = 1
    cap = max(1, PULL_BUDGET // max(size, 1)) if pulled else 1 << 40
    while calls < cap and seconds_per_call(make, calls) * calls < seconds / 4:
        calls *= 2
    wanted = int(calls * seconds / (seconds_per_call(make, calls) * calls))
    return max(1, min(cap, wanted))


def measure(chacha20: Any, repetitions: int, seconds: float) -> Dict[str, float]:
    """Median microseconds per call by "call size"."""
    found = cases(chacha20)
    counts = {key: calibrate(make, key[1], seconds, key[0].startswith("pull"))
              for key, make in found.items()}
    samples: Dict[Tuple[str, int], List[float]] = {key: [] for key in found}
    for _ in range(repetitions):
        for key, make in found.items():
            samples[key].append(seconds_per_call(make, counts[key]) * 1e6)
    return {"%s %d" % key: statistics.median(values) for key, values in samples.items()}


def size_name(size: int) -> str:
    if size < 1024:
        return "%d B" % size
    return "%d KiB" % (size >> 10) if size < 1 << 20 else "%d MiB" % (size >> 20)


def best(paths: List[str]) -> Dict[str, float]:
    runs = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            runs.append(json.load(f)["microseconds"])
    return {key: min(run[key] for run in runs) for key in runs[0]}


def compare(before: Dict[str, float], after: Dict[str, float]) -> str:
    calls = []
    for key in before:
        call = key.rsplit(" ", 1)[0]
        if call not in calls:
            calls.append(call)
    lines = ["| call | size | before µs | after µs | after / before |", "|---|---|---|---|---|"]
    for call in calls:
        for key in before:
            name, size = key.rsplit(" ", 1)
            if name != call or key not in after:
                continue
            shown = size_name(int(size)) if int(size) else "-"
            lines.append("| %s | %s | %.2f | %.2f | %.3f |" % (
                call, shown, before[key], after[key], after[key] / before[key]))
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--package", help="the folder holding the chacha20 package")
    parser.add_argument("--modules", help="the folder of the two module files")
    parser.add_argument("--json", help="write the medians here")
    parser.add_argument("--repetitions", type=int, default=9)
    parser.add_argument("--seconds", type=float, default=0.05, help="per measurement")
    parser.add_argument("--gil-from", type=int, metavar="BYTES",
                        help="calls of this many bytes or more release the GIL (a tree "
                             "whose ctypes binding has the threshold)")
    parser.add_argument("--check", action="store_true", help="run each call once, time none")
    parser.add_argument("--compare", nargs="+", metavar="BEFORE")
    parser.add_argument("--against", nargs="+", metavar="AFTER")
    args = parser.parse_args()
    if args.compare:
        print(compare(best(args.compare), best(args.against)), end="")
        return 0
    for variable, stem in (("CHACHA20_MODULE", "_chacha20."),
                           ("CHACHA20POLY1305_MODULE", "_chacha20poly1305.")):
        (found,) = glob.glob(os.path.join(os.path.abspath(args.modules), stem + "*"))
        os.environ[variable] = found
    sys.path.insert(0, os.path.abspath(args.package))
    import chacha20
    if args.gil_from is not None:
        from chacha20 import _ctypes_binding
        _ctypes_binding.RELEASE_GIL_FROM = args.gil_from

    if args.check:
        for make in cases(chacha20).values():
            make(1)()
        print("python_calls_bench.py: every call of the package runs")
        return 0
    times = measure(chacha20, args.repetitions, args.seconds)
    for key, value in times.items():
        print("%-32s %10.2f µs" % (key, value))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"package": os.path.abspath(args.package), "python": sys.version,
                       "microseconds": times}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
