"""Memory of a program counted as a person's system monitor would: the program and every process
it started (WebKit's web and network processes among them)."""
import os


def descendants(pid):
    """The process and all its descendants, from each process's parent in /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        parents[int(entry)] = int(stat[stat.rfind(")") + 2:].split()[1])
    tree, grew = {pid}, True
    while grew:
        grew = False
        for child, parent in parents.items():
            if parent in tree and child not in tree:
                tree.add(child)
                grew = True
    return tree


def rss_by_process(pid):
    """VmRSS in KiB of a process and its descendants, summed by program name."""
    found = {}
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            # The status file's name is cut at 15 characters; the command line has it whole.
            with open(f"/proc/{p}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
        except OSError:
            continue
        if "VmRSS" in fields:
            name = os.path.basename(argv0) or fields["Name"].strip()
            found[name] = found.get(name, 0) + int(fields["VmRSS"].split()[0])
    return found


def tree_rss_kib(pid):
    """VmRSS of a process and all its descendants."""
    return sum(rss_by_process(pid).values())
