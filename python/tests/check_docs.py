"""Runs the examples of the documents as a reader would, in a fresh clone of
the repository, the documents in the order given (README.md first), so that
later examples see what earlier ones made.

The conventions, which the documents follow:
- A fenced block right after the line `<!-- docs-test: file NAME -->` is
  written to NAME in the clone (a C example, say).
- A ```sh block right after the line `<!-- docs-test: run -->` is run with
  bash -euo pipefail in the clone, Debian's /usr/bin first on PATH.
- A ```python block followed by a paragraph that starts with "prints" and
  then a fenced block is run, from an empty folder, by the interpreter of the
  clone's .venv (which a run block of the install section makes), and must
  print exactly that block; so must a run block followed by one.
Other python blocks are compiled only; other blocks are not run.

    python3 check_docs.py --repo REPO --work DIR README.md docs/python.md ...
"""
from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
from typing import Dict, List, NamedTuple, Optional, Tuple

FENCE = re.compile(r"^```(\w*)\s*$")
MARK = re.compile(r"^<!-- docs-test: (run|file (\S+)) -->\s*$")


class Block(NamedTuple):
    line: int
    language: str
    text: str
    mark: Optional[str]  # "run", or the file name
    prints: Optional[str]


def blocks(text: str) -> List[Block]:
    """Each fenced block with its mark and the output that follows it."""
    lines = text.split("\n")
    found: List[Tuple[int, int, str, Optional[str]]] = []  # first, closing line, ...
    i = 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            i += 1
            continue
        end = i + 1
        while not lines[end].startswith("```"):
            end += 1
        marked = MARK.match(lines[i - 1]) if i else None
        found.append((i, end, fence.group(1), (marked.group(2) or "run") if marked else None))
        i = end + 1
    result: List[Block] = []
    k = 0
    while k < len(found):
        first, end, language, mark = found[k]
        body = "\n".join(lines[first + 1:end]) + "\n"
        prints = None
        if k + 1 < len(found):
            after = "\n".join(lines[end + 1:found[k + 1][0]]).strip()
            if after.startswith("prints"):
                output = found[k + 1]
                prints = "\n".join(lines[output[0] + 1:output[1]]) + "\n"
                k += 1
        result.append(Block(first + 1, language, body, mark, prints))
        k += 1
    return result


def run(command: List[str], cwd: str, env: Dict[str, str]) -> str:
    done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE, text=True)
    if done.returncode:
        raise RuntimeError("exit status %d; output:\n%s" % (done.returncode, done.stdout))
    return done.stdout


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True, help="the git repository to clone")
    parser.add_argument("--work", required=True, help="made afresh, removed first")
    parser.add_argument("documents", nargs="+", help="paths relative to the repository")
    args = parser.parse_args()

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    clone, empty = os.path.join(work, "clone"), os.path.join(work, "empty")
    subprocess.run(["git", "clone", "--quiet", "--no-local", os.path.abspath(args.repo), clone],
                   check=True)
    os.makedirs(empty)
    env = dict(os.environ, PATH="/usr/bin:/bin:%s" % os.environ.get("PATH", ""),
               PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1",
               PIP_ROOT_USER_ACTION="ignore", PYTHONDONTWRITEBYTECODE="1")
    for name in ("PYTHONPATH", "CHACHA20_MODULE"):
        env.pop(name, None)
    python = os.path.join(clone, ".venv", "bin", "python")

    failures = ran = 0
    for document in args.documents:
        with open(os.path.join(clone, document), encoding="utf-8") as f:
            text = f.read()
        for block in blocks(text):
            where = "%s:%d" % (document, block.line)
            try:
                if block.mark is not None and block.mark != "run":
                    with open(os.path.join(clone, block.mark), "w", encoding="utf-8") as f:
                        f.write(block.text)
                    continue
                if block.mark == "run" and block.language == "sh":
                    output = run(["bash", "-euo", "pipefail", "-c", block.text], clone, env)
                elif block.language == "python" and block.prints is not None:
                    output = run([python, "-c", block.text], empty, env)
                elif block.language == "python":
                    compile(block.text, where, "exec")
                    output = ""
                else:
                    continue
                if block.prints is not None and output != block.prints:
                    raise RuntimeError("printed:\n%swhere the document says:\n%s"
                                       % (output, block.prints))
                ran += 1
                how = ("compiled" if block.mark is None and block.prints is None else
                       "run, output compared" if block.prints is not None else "run")
                print("ok    %s (%s, %s)" % (where, block.language, how))
            except (RuntimeError, OSError, SyntaxError) as error:
                failures += 1
                print("FAIL  %s (%s): %s" % (where, block.language, error))
    print("%d passed, %d failed" % (ran, failures))
    return 1 if failures or not ran else 0


if __name__ == "__main__":
    sys.exit(main())
