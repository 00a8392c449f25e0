"""What an export of the stand-in account must leave on disk, and how a tree
on disk compares with it and with another tree.

Where each media lands, as a user of the program is told: the account's
folders below a folder "Pixmora Download " + the e-mail address (in place of
the top folder "root"), every name kept as one path element by
percent-encoding all but letters, digits, "-", ".", "_", "~" and spaces ("."
and ".." encoded too), and a second media of the same name in the same
folder given its id in brackets before the extension.
"""

import hashlib
import os

PARTIAL_SUFFIX = "+partial"


def clean(name):
    if name == ".":
        return "%2E"
    if name == "..":
        return "%2E%2E"
    out = []
    for c in name:
        point = ord(c)
        if point < 0x20 or point == 0x7F or 0x80 <= point <= 0x9F or c in "/%":
            out.extend(f"%{byte:02X}" for byte in c.encode("utf-8"))
        else:
            out.append(c)
    cleaned = "".join(out)
    if cleaned.lower().endswith(PARTIAL_SUFFIX):
        cleaned = cleaned[: -len(PARTIAL_SUFFIX)] + "%2B" + cleaned[-len(PARTIAL_SUFFIX) + 1 :]
    return cleaned


def root_folder(email):
    return "Pixmora Download " + email.replace("/", "%2F")


def with_id(name, media_id):
    tag = f" ({clean(media_id)})"
    dot = name.rfind(".")
    if dot <= 0:
        return name + tag
    return name[:dot] + tag + name[dot:]


def expected_tree(account):
    """{relative path: (md5, size)} for the account as /_devserver/account
    gives it, media in listing order."""
    directories = {d["id"]: d for d in account["directories"]}

    def directory_path(dir_id):
        names, seen = [], set()
        while dir_id and dir_id not in seen:
            seen.add(dir_id)
            d = directories[dir_id]
            names.append(clean(d["name"]))
            dir_id = d["parent_id"]
        path = "/".join(n for n in reversed(names) if n)
        if path.startswith("root"):
            path = root_folder(account["user"]["email"]) + path[4:]
        return path

    tree = {}
    for media in account["media"]:
        folder = directory_path(media["directory_id"])
        name = clean(media["filename"])
        path = os.path.normpath(os.path.join(folder, name))
        if path in tree:
            path = os.path.normpath(os.path.join(folder, with_id(name, media["id"])))
        tree[path] = (media["md5sum"].lower(), media["size"])
    return tree


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def files_below(root):
    """Relative paths of the regular files below root."""
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def partial_files(root):
    return [p for p in files_below(root) if p.endswith(PARTIAL_SUFFIX)]


def check_against_account(root, tree):
    """Problems of the tree below root against the expected tree: missing,
    unexpected, wrong size or wrong MD5. Empty when it is right."""
    problems = []
    on_disk = set(files_below(root))
    for path in sorted(set(tree) - on_disk):
        problems.append(f"missing: {path}")
    for path in sorted(on_disk - set(tree)):
        problems.append(f"unexpected: {path}")
    for path in sorted(on_disk & set(tree)):
        md5, size = tree[path]
        full = os.path.join(root, path)
        if os.path.getsize(full) != size:
            problems.append(f"size {os.path.getsize(full)} != {size}: {path}")
        elif md5_of(full) != md5:
            problems.append(f"md5 differs: {path}")
    return problems


def compare_trees(a, b):
    """Problems found comparing two trees byte for byte (names, folders,
    contents). Empty when they are the same."""
    problems = []
    files_a, files_b = set(files_below(a)), set(files_below(b))
    for path in sorted(files_a - files_b):
        problems.append(f"only in {a}: {path}")
    for path in sorted(files_b - files_a):
        problems.append(f"only in {b}: {path}")
    for path in sorted(files_a & files_b):
        with open(os.path.join(a, path), "rb") as fa, open(os.path.join(b, path), "rb") as fb:
            while True:
                block_a, block_b = fa.read(1 << 20), fb.read(1 << 20)
                if block_a != block_b:
                    problems.append(f"contents differ: {path}")
                    break
                if not block_a:
                    break
    dirs_a = {os.path.relpath(d, a) for d, _, _ in os.walk(a)}
    dirs_b = {os.path.relpath(d, b) for d, _, _ in os.walk(b)}
    for path in sorted(dirs_a ^ dirs_b):
        problems.append(f"folder only on one side: {path}")
    return problems


def format_bytes(n):
    """The page's byte count without fraction digits: decimal units, three
    significant digits, no trailing zeros (21771487 -> "21.8 MB")."""
    units = ["B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"]
    if n < 1:
        return f"{n} B"
    index = 0
    while index < 8 and n >= 1000 ** (index + 1):
        index += 1
    value = float(f"{n / 1000 ** index:.3g}")
    text = f"{value:f}".rstrip("0").rstrip(".")
    return f"{text} {units[index]}"
