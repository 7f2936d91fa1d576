#!/usr/bin/env python3
"""Checks that THREADS.md's "The path of one frame" names only what the code holds:
check_frame_path.py <source tree>

In that section every Class::member (namespaces allowed, in backticks or not) must be
declared in the body of its class or defined as Class::member; every other name in
backticks must be a file of the tree or a class the sources define; every thread name in
double quotes must be a string literal of the sources. Comments of the sources do not
count. Links from README.md to a heading of THREADS.md must find that heading. Prints what
is not found and exits with 1; exits with 0 when everything is found.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_layering import sources  # noqa: E402  (the program's source files)

SECTION = "The path of one frame"
QUALIFIED = re.compile(r"\b((?:[A-Za-z_]\w*::)+[A-Za-z_]\w*)\b")
BACKTICKED = re.compile(r"`([^`]+)`")
QUOTED = re.compile(r'"([^"\n]+)"')
# Literals are matched first so that "//" inside one does not start a comment; a quote
# after a digit separates digits.
COMMENT_OR_STRING = re.compile(
    r'(R"(?P<delimiter>\w*)\(.*?\)(?P=delimiter)"|"(?:\\.|[^"\\\n])*"|(?<!\w)\'(?:\\.|[^\'\\\n])*\')|//[^\n]*|/\*.*?\*/', re.S)
FILE_SUFFIXES = (".h", ".cpp", ".md", ".py", ".txt", ".qml")


def without_comments(text):
    """The code with comments gone and string and character literals emptied (their braces
    would upset the search for a class's body)."""
    return COMMENT_OR_STRING.sub(lambda m: m.group(1)[-1] * 2 if m.group(1) else " ", text)


def section_of(text, title):
    """The text from the heading `## title` to the next heading of that level; None without it."""
    found = re.search(rf"^## {re.escape(title)}\s*$", text, re.M)
    if not found:
        return None
    rest = text[found.end():]
    following = re.search(r"^## ", rest, re.M)
    return rest[: following.start()] if following else rest


def anchor(heading):
    """The anchor a Markdown renderer gives a heading."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


CLASS_HEAD = re.compile(r"\b(?:class|struct)\s+(\w+)(?:\s+final)?\s*(?::[^;{()]*)?\{")
DEFINITION = re.compile(r"\b(\w+)::(~?\w+)\s*\(")


def class_bodies(code):
    """(name, body) of every class or struct defined in the code."""
    for found in CLASS_HEAD.finditer(code):
        depth, end = 1, found.end()
        while end < len(code) and depth:
            depth += {"{": 1, "}": -1}.get(code[end], 0)
            end += 1
        yield found.group(1), code[found.end():end]


class Tree:
    """What the program's sources declare, without their comments."""

    def __init__(self, root):
        self.root = root
        self.literals = set()
        self.classes = {}  # name: the words of its bodies
        self.definitions = set()  # (class, member) defined outside the class
        self.namespaces = set()
        self.called = set()  # words followed by "("
        for path in sources(root):
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
                text = source.read()
            self.literals.update(found.group(1)[1:-1] for found in COMMENT_OR_STRING.finditer(text)
                                 if found.group(1) and found.group(1)[0] == '"')  # not in comments
            code = without_comments(text)
            for name, body in class_bodies(code):
                self.classes.setdefault(name, set()).update(re.findall(r"\w+", body))
            self.definitions.update(DEFINITION.findall(code))
            self.namespaces.update(re.findall(r"\bnamespace\s+(\w+)", code))
            self.called.update(re.findall(r"\b(\w+)\s*\(", code))

    def has_class(self, name):
        return name in self.classes

    def has_member(self, qualified):
        owner, member = qualified.split("::")[-2:]
        if owner in self.namespaces and owner not in self.classes:
            return self.has_class(member) or member in self.called  # a namespace's class or function
        return (owner, member) in self.definitions or member in self.classes.get(owner, ())

    def has_file(self, path):
        return os.path.isfile(os.path.join(self.root, path))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(root, "THREADS.md"), encoding="utf-8") as threads:
        threads_text = threads.read()
    with open(os.path.join(root, "README.md"), encoding="utf-8") as readme:
        readme_text = readme.read()
    problems = []

    anchors = {anchor(h) for h in re.findall(r"^#+ (.+)$", threads_text, re.M)}
    for link in re.findall(r"THREADS\.md#([\w\-]+)", readme_text):
        if link not in anchors:
            problems.append(f"README.md links to THREADS.md#{link}, which has no such heading")

    section = section_of(threads_text, SECTION)
    if section is None:
        problems.append(f'THREADS.md has no section "## {SECTION}"')
        section = ""
    tree = Tree(root)
    names = set()
    for qualified in QUALIFIED.findall(section):
        if qualified in names:
            continue
        names.add(qualified)
        if not tree.has_member(qualified):
            problems.append(f"{qualified}: no such member in the sources")
    for token in BACKTICKED.findall(section):
        token = token.strip().removesuffix("()")
        if token in names or QUALIFIED.fullmatch(token):
            continue
        names.add(token)
        if "/" in token or token.endswith(FILE_SUFFIXES):
            if not tree.has_file(token):
                problems.append(f"{token}: no such file")
        elif re.fullmatch(r"[A-Z]\w*", token):
            if not tree.has_class(token):
                problems.append(f"{token}: no such class in the sources")
        else:
            problems.append(f"`{token}`: not a file, a class or Class::member (write constants as Class::kName)")
    for thread in sorted(set(QUOTED.findall(section)) - names):
        names.add(thread)
        if thread not in tree.literals:
            problems.append(f'"{thread}": no such string in the sources (thread names are quoted as the code spells them)')

    if problems:
        print(f'Names in THREADS.md ("{SECTION}") or README.md\'s links to it that the code does not hold:')
        print("\n".join(problems))
        return 1
    print(f'THREADS.md ("{SECTION}"): all {len(names)} names found in the sources')
    return 0


if __name__ == "__main__":
    sys.exit(main())
