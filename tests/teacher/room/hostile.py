"""A hostile student on one machine of the test room, for check: what they
leave in DOSWORK and do while it is collected, and what must hold after the
collect. Used as
    hostile = Hostile(machine, "anna")      # before a collect; makes the files
    hostile.start()                         # the swapper, watching the collect's reads
    since = time.monotonic(); changes, output = room("collect", DIR)
    hostile.stop()
    hostile.verify(check, DIR / machine.name / "anna", changes[machine.name], output,
                   time.monotonic() - since, step_timeout)
Other students' work (on this machine and the others) is checked by check
as before; what is here is the hostile student's own."""
import os
import stat
import threading
import time
from pathlib import Path

LONG_NAME = ("Задача" * 40)[:200].encode("cp866")  # 200 letters as DOS writes them
LONG_CONTENT = b"a long name, as DOS wrote it\r\n"
DEEP = 300
FOLDER = b"FOLDER12"
DEEP_CONTENT = b"three hundred folders down\r\n"
HOLES = 2 << 30  # SPARSE.DAT: 2 GB of holes, no data (no quota stops it)
OVER = 51 << 20  # BIGDATA.DAT: 2 GB with 51 MB of data, over collect_max_file_mb's 50
BIG = 40 << 20  # the files read while the swap is made
ESCAPE_NAME = b"\x1b[2J\x1b[31mLINK\nDone: 2 of 2. Every computer is done."
GOOD = {b"GOOD.PAS": b"program Good;\r\nend.\r\n"}


class Hostile:
    def __init__(self, machine, student):
        self.machine, self.student = machine, student
        self.work = os.fsencode(machine.root / "home" / student / "DOSWORK")
        self.swapped = None  # what the swapper did, once it did it
        self.stopping = threading.Event()
        os.makedirs(self.work, exist_ok=True)
        for name, content in GOOD.items():
            Path(os.fsdecode(os.path.join(self.work, name))).write_bytes(content)
        Path(os.fsdecode(os.path.join(self.work, LONG_NAME))).write_bytes(LONG_CONTENT)
        fd = os.open(self.work, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(DEEP):
            os.mkdir(FOLDER, dir_fd=fd)
            inner = os.open(FOLDER, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        out = os.open(b"DEEP.PAS", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd)
        os.write(out, DEEP_CONTENT)
        os.close(out)
        os.close(fd)
        with open(os.path.join(self.work, b"SPARSE.DAT"), "wb") as f:
            f.truncate(HOLES)
        with open(os.path.join(self.work, b"BIGDATA.DAT"), "wb") as f:
            f.truncate(HOLES)
            f.seek(HOLES - OVER)
            f.write(b"x" * OVER)
        # Read in this order: the big files first, then ZSUB, which is swapped
        # for a pipe (and a link to /etc) while the big ones are read.
        self.big = {}
        for number in (1, 2):
            name = b"BIG%d.BIN" % number
            self.big[name] = bytes([number]) * BIG
            Path(os.fsdecode(os.path.join(self.work, name))).write_bytes(self.big[name])
        for sub in (b"ZSUB", b"ZSUB2"):
            os.makedirs(os.path.join(self.work, sub), exist_ok=True)
            Path(os.fsdecode(os.path.join(self.work, sub, b"IN.PAS"))).write_bytes(b"inside\r\n")
        os.symlink(b"/etc/shadow", os.path.join(self.work, ESCAPE_NAME))
        machine.run("chown", "-R", "--no-dereference", f"{student}:{student}", f"/home/{student}/DOSWORK")

    def _reading_a_big_file(self):
        for pid, _ in self.machine.processes():
            try:
                for fd in os.listdir(f"/proc/{pid}/fd"):
                    if os.readlink(f"/proc/{pid}/fd/{fd}").endswith(("/DOSWORK/BIG1.BIN", "/DOSWORK/BIG2.BIN")):
                        return True
            except OSError:
                pass  # gone meanwhile
        return False

    def _swap(self):
        while not self.stopping.is_set():
            if self._reading_a_big_file():
                # As the student would: a folder already listed becomes a pipe, another a link.
                os.rename(os.path.join(self.work, b"ZSUB"), os.path.join(self.work, b"ZSUB.OLD"))
                os.mkfifo(os.path.join(self.work, b"ZSUB"))
                os.rename(os.path.join(self.work, b"ZSUB2"), os.path.join(self.work, b"ZSUB2.OLD"))
                os.symlink(b"/etc", os.path.join(self.work, b"ZSUB2"))
                self.swapped = time.monotonic()
                return
            self.stopping.wait(0.005)  # polling /proc, until stop()

    def start(self):
        self.thread = threading.Thread(target=self._swap, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.thread.join()

    def verify(self, check, copy, line, output, elapsed, step_timeout):
        """copy: DIR/<machine>/<student> on the teacher's side; line: the
        machine's line; output: the whole run's; elapsed: the run's seconds."""
        name = self.machine.name
        files = {}
        for folder, _, leaves in os.walk(copy):
            for leaf in leaves:
                path = Path(folder, leaf)
                if path.is_file() and not path.is_symlink():
                    files[path] = path.stat()
        contents = {path: path.read_bytes() for path, info in files.items() if info.st_size < (64 << 20)}
        for raw, content in {**GOOD, **self.big}.items():
            check(f"{name}: the hostile student's {raw.decode()} landed byte for byte",
                  (copy / raw.decode()).is_file() and (copy / raw.decode()).read_bytes() == content)
        check(f"{name}: a file named with 200 letters in code page 866 landed, under a name that fits",
              LONG_CONTENT in contents.values(), sorted(p.name for p in files)[:20])
        deep = [path for path, data in contents.items() if data == DEEP_CONTENT]
        check(f"{name}: a file {DEEP} folders down landed", len(deep) == 1 and
              len(deep[0].relative_to(copy).parts) == DEEP + 1, deep)
        holes = copy / "SPARSE.DAT"
        check(f"{name}: 2 GB of holes landed as holes (its size, no blocks)",
              holes.is_file() and holes.stat().st_size == HOLES and holes.stat().st_blocks * 512 < (1 << 20))
        check(f"{name}: 2 GB with data over the file limit named in the line, not copied",
              not (copy / "BIGDATA.DAT").exists() and "BIGDATA.DAT" in line, line)
        check(f"{name}: what was swapped in during the read was never followed",
              not any(Path(p).name == "shadow" for p in files) and not (copy / "ZSUB2" / "passwd").exists(),
              sorted(str(p.relative_to(copy)) for p in files)[:40])
        if self.swapped is not None:
            check(f"{name}: the pipe and the link swapped in while the collect read are named in its line",
                  "ZSUB" in line and "ZSUB2" in line, line)
        else:
            print(f"note: {name}: the collect read too fast for the swap to come in between", flush=True)
        check("no escape code from a student's file name reaches the teacher's terminal",
              "\x1b" not in output, repr(output[-2000:]))
        check("no line of the output forged by a student's file name",
              not any(line.startswith("Done: 2 of 2.") or line.startswith("Готовы: 2 из 2.")
                      for line in output.splitlines()), output[-2000:])
        archives = self.machine.root / "var/cache/loader-room/collect"
        check(f"{name}: no archive left on the machine",
              not archives.is_dir() or not [n for n in os.listdir(archives) if n.endswith(".tar")])
        state = copy.parent.parent / ".loader-collect"
        leftovers = [str(p) for p in state.rglob("*") if p.name.endswith((".part", ".tar"))] \
            if state.is_dir() else []
        check("no partial file left on the teacher's side", not leftovers, leftovers)
        check(f"the collect ended within its deadline ({step_timeout} s a step)", elapsed < 3 * step_timeout,
              elapsed)
        not_folder = [p for p in files if stat.S_ISFIFO(files[p].st_mode)]
        check(f"{name}: no pipe on the teacher's side", not not_folder, not_folder)
