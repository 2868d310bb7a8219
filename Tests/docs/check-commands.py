#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the shell commands that the documents print, as a reader would paste them: every
line of a ```sh block of the documents given, continuation lines joined, each command of it
(split at &&, ||, ; and |). A `make` command must be one the Makefile takes (make -n, which
runs nothing), a script of scripts/ or .ci/ must exist and be executable, a preset must be in
CMakePresets.json, a Debian package named to apt-get must be known to apt, a version in a
package file name must be the project's, and any other program must be on PATH (programs of
the build tree and the reader's own ./programs aside). Prints one line per failing command and exits 1 if there is one.

Usage: check-commands.py SOURCE_DIR DOCUMENT.md...
"""
import json
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

SEPARATORS = {"&&", "||", ";", "|"}


def blocks(text):
    """The commands of the ```sh blocks of a Markdown text, continuation lines joined."""
    commands = []
    for block in re.findall(r"^```sh\n(.*?)^```", text, flags=re.S | re.M):
        for line in block.replace("\\\n", " ").splitlines():
            if line.strip():
                commands.append(line)
    return commands


def simple_commands(line):
    """The simple commands of one line: words, with assignments in front left out; a command
    substitution, $(...), counts as a command of its own."""
    lexer = shlex.shlex(line.replace("$(", "("), posix=True, punctuation_chars=";&|()")
    lexer.whitespace_split = True
    lexer.commenters = "#"
    current, result = [], []
    for word in lexer:
        if word in SEPARATORS or word in {"(", ")"}:
            if current:
                result.append(current)
            current = []
        elif not current and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", word):
            continue
        else:
            current.append(word)
    if current:
        result.append(current)
    return result


def known_to_apt(packages):
    """The names among packages that apt knows: apt-cache policy heads each one it knows with
    a line "NAME:" and leaves the others out."""
    if not packages:
        return set()
    policy = subprocess.run(["apt-cache", "policy"] + packages, capture_output=True, text=True)
    return set(re.findall(r"^(\S+):$", policy.stdout, flags=re.M))


class Checker:
    def __init__(self, source):
        self.source = source
        presets = json.loads((source / "CMakePresets.json").read_text(encoding="utf-8"))
        self.presets = {preset["name"] for kind in presets.values() if isinstance(kind, list)
                        for preset in kind if isinstance(preset, dict) and "name" in preset}
        version = re.search(r"project\(kel VERSION ([0-9.]+)",
                            (source / "CMakeLists.txt").read_text(encoding="utf-8"))
        self.version = version.group(1)

    def problems(self, words):
        """What is wrong with one simple command, if anything."""
        if words[0] == "sudo":
            words = words[1:]
        program = words[0]
        found = []
        for word in words:
            named = re.search(r"kel[-_a-z0-9]*_([0-9]+\.[0-9]+\.[0-9]+)_", word)
            if named and named.group(1) != self.version:
                found.append(f"names version {named.group(1)}, the project is {self.version}")
        if program == "make":
            run = subprocess.run(["make", "-n", "-C", str(self.source)] + words[1:],
                                 capture_output=True, text=True)
            if run.returncode != 0:
                found.append("make -n fails: " + run.stderr.strip().splitlines()[-1])
        elif program.startswith(("scripts/", ".ci/")):
            script = self.source / program
            if not script.is_file() or not script.stat().st_mode & 0o111:
                found.append(f"{program} is not an executable script of the tree")
        elif program.startswith(("build/", "./")):
            pass  # built by the commands before it, or the reader's own program
        elif shutil.which(program) is None:
            found.append(f"{program} is not on PATH")
        if program in {"cmake", "ctest"} and "--preset" in words:
            preset = words[words.index("--preset") + 1]
            if preset not in self.presets:
                found.append(f"no preset {preset} in CMakePresets.json")
        if program == "apt-get" and "install" in words:
            packages = [p for p in words[words.index("install") + 1:]
                        if not p.startswith("-") and "/" not in p]
            known = known_to_apt(packages)
            found += [f"apt knows no package {p}" for p in packages if p not in known]
        return found


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    source = Path(sys.argv[1])
    checker = Checker(source)
    failures = 0
    checked = 0
    for document in sys.argv[2:]:
        for line in blocks((source / document).read_text(encoding="utf-8")):
            for words in simple_commands(line):
                checked += 1
                for problem in checker.problems(words):
                    failures += 1
                    print(f"{document}: {line.strip()}\n  {problem}")
    print(f"{checked} command(s) checked, {failures} problem(s)")
    return 1 if failures or not checked else 0


if __name__ == "__main__":
    sys.exit(main())
