"""The documentation workers' pool, in the kernel (docs/doc-workers.md).

The extension hands it the modules a bridge's requests import, in the order
seen (``submit``); a dispatcher thread starts worker processes
(_doc_worker.py) as work needs them, up to the pool's size, gives each one
module at a time with the bridge's configuration, and reads their answers.
The workers write the documentation cache on disk; the kernel's requests
read what they wrote (doc_cache.cpp), so nothing here is on a request's
path but the ``submit`` call, which only queues.

A worker that ends or crashes mid-module, or takes longer than
``JOB_TIMEOUT`` (then killed), loses that module only: the kernel's own
requests compute what it would have stored; logged once per pool. Workers
end at ``close()`` (the last bridge's cleanup), at interpreter exit (their
pipes closed, then killed 0.2 s later if still there) and with the kernel
(their input's end, and the parent-death signal on Linux); a forked child
forgets the pool without touching it.
"""

import atexit
import collections
import json
import logging
import os
import re
import selectors
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import weakref

JOB_TIMEOUT = 300.0
SHARES_ON_SIGHT = 4
_EXIT_WAIT = 0.2
# a list waited for is joined by the free workers when its shares started
# less than this long ago (s)
JOIN_WITHIN = 1.0
_SETTING_TYPES = (bool, int, float, str, type(None))

logger = logging.getLogger("corvane_master.python_server.lsp_bridge")


def default_size():
    """Every core but one for the kernel (LSP_BRIDGE_DOC_WORKERS chooses)."""
    value = os.environ.get("LSP_BRIDGE_DOC_WORKERS", "").strip()
    if value:
        try:
            return max(0, int(value))
        except ValueError:
            pass
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(0, cores - 1)


def worker_memory_bound(size):
    """A worker's resident bound: the pool's workers share half of the
    machine's memory, each at least 512 MiB and at most 3 GiB."""
    try:
        total = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        total = 0
    bound = 3 << 30
    if total > 0:
        bound = min(bound, max(512 << 20, total // 2 // max(1, size)))
    return bound


def _package_root():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.dirname(os.path.dirname(here))


_WORKER_CODE = (
    "import sys; del sys.path[0]; sys.path.insert(0, sys.argv[1]); "
    "from corvane_master.python_server._doc_worker import main; main()"
)


class _Proc:
    def __init__(self, popen):
        self.popen = popen
        self.buffer = b""
        self.job = None  # (job, started) while one runs
        self.modules = 0


CLAIMS_PREFIX = "lsp-doc-shares-"
_CLAIMS_NAME = re.compile(re.escape(CLAIMS_PREFIX) + r"(\d+)-")


def remove_stale_claims():
    """Removes the claims folders that kernels no longer running left in the
    temporary folder (one killed while a list was shared out): only this
    user's own folders, named with a pid that is gone, never a link."""
    folder = tempfile.gettempdir()
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        m = _CLAIMS_NAME.match(name)
        if not m:
            continue
        path = os.path.join(folder, name)
        try:
            st = os.lstat(path)
            if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid():
                continue
            os.kill(int(m.group(1)), 0)
        except ProcessLookupError:
            shutil.rmtree(path, ignore_errors=True)
        except (OSError, OverflowError, ValueError):
            pass  # alive (or not ours to signal), or not there


class Pool:
    def __init__(self, size):
        self.size = size
        self.lock = threading.Lock()
        # entries: {"ref": the bridge's weak reference, "name", "share": None or
        # [part, parts, start], "group": the module's shares' count left,
        # "tokens": the splits waiting for it}; a split's own shares have
        # "job" made already
        self.queue = collections.deque()  # seen, in order
        self.later = collections.deque()  # behind them: the modules the cache lists
        self.urgent = collections.deque()  # before both: a request's shares
        self.splits = {}  # split -> shares not answered yet
        self.procs = []
        self.closed = False
        self.thread = None
        self.next_id = 1
        self.pid = os.getpid()
        self.wake_r, self.wake_w = os.pipe()
        os.set_blocking(self.wake_r, False)
        self.waiters = threading.Condition(self.lock)
        self.lost_logged = False
        self.counts = {
            "started": 0,
            "jobs": 0,
            "done": 0,
            "lost": 0,
            "failed": 0,
            "recycled": 0,
            "splits": 0,
            "shares": 0,
        }
        self.done_names = []
        self.handing = 0  # taken from the queues, not yet a worker's
        self.attrs = weakref.WeakKeyDictionary()  # bridge -> attribute lists queued
        self.claims = {}  # claims folder -> its shares not answered yet
        # claims folder -> one of its shares, while none has answered: a
        # worker left free joins the list (its candidates are not all taken)
        self.joinable = {}
        remove_stale_claims()

    # -- called by the extension, on a request's thread ---------------------

    def submit(self, bridge, names, low=False):
        """Queues the modules; one seen in a text goes out in shares (its
        candidates by index), so that a list asked soon after is ready
        sooner; those the cache lists go whole."""
        ref = weakref.ref(bridge)
        with self.lock:
            if self.closed:
                return
            parts = 1 if low else max(1, min(SHARES_ON_SIGHT, self.size))
            for name in names:
                shown = name
                if isinstance(name, tuple):  # an attribute list
                    name, shown = list(name), ".".join(name) + "."
                group = {"name": shown, "left": parts}
                claims = self._claims(parts) if parts > 1 else None
                for part in range(parts):
                    share = [part, parts, 0] if parts > 1 else None
                    if claims:
                        share.append(claims)
                    entry = {"ref": ref, "name": name, "share": share, "group": group}
                    entry["tokens"] = []
                    entry["claims"] = claims
                    if claims:
                        self.joinable.setdefault(claims, entry)
                    (self.later if low else self.queue).append(entry)
            if self.thread is None:
                self.thread = threading.Thread(target=self._run, name="LSP-doc-pool", daemon=True)
                self.thread.start()
        self._wake()

    def attributes(self, bridge, text):
        """Queues the attribute lists `text` uses of the modules it imports
        (`np.linalg.` with `import numpy as np`: numpy's `linalg.`), each once
        a bridge, behind what is queued."""
        uses = [u for u in attribute_uses(text)]
        if not uses:
            return
        with self.lock:
            seen = self.attrs.setdefault(bridge, set())
            new = [u for u in uses if u not in seen]
            seen.update(new)
        if new:
            self.submit(bridge, new)

    def forget(self, bridge):
        """cleanup() of `bridge`: its queued modules go."""
        with self.lock:
            for q in (self.queue, self.later):
                kept = [e for e in q if e["ref"]() is not None and e["ref"]() is not bridge]
                for e in q:
                    if not any(e is k for k in kept):
                        self._unclaim(e)
                q.clear()
                q.extend(kept)

    def idle(self):
        with self.lock:
            return not self._pending() and all(p.job is None for p in self.procs)

    def split(self, bridge, code, line, column, path, start, module=None):
        """A request's list, from candidate `start` on, documented by the
        workers while the request waits: when modules of the package the list's
        candidates come from are out in shares (seen in the bridge's texts),
        those, else new shares of the list, one
        for each worker free or yet to start (two at least, else None: the
        request documents the list itself). Returns what wait_split takes."""
        ref = weakref.ref(bridge)
        token = object()
        with self.lock:
            if self.closed:
                return None
            # the shares out since a text was seen of the package the
            # candidates come from (`module`, the last one's module)
            package = (module or "").split(".")[0]
            entries = list(self.queue) + [p.job[0] for p in self.procs if p.job is not None]
            mine = [
                e
                for e in entries
                if e.get("ref") == ref
                and e.get("share")
                and isinstance(e["name"], str)
                and e["name"].split(".")[0] == package
                and package
            ]
            for entry in mine:
                entry["tokens"].append(token)
            if mine:
                self.splits[token] = len(mine)
                # a worker joining spends its own complete() before it takes
                # anything, and the list waits for it: worth it while the
                # shares are in theirs
                started = [e["started"] for e in mine if "started" in e]
                if not started or time.monotonic() - min(started) < JOIN_WITHIN:
                    self._join(mine[0].get("claims"), self._free())
                self.counts["splits"] += 1
                return token
        conf = _job_of(bridge, "")
        with self.lock:
            free = self._free(queued=False)
            if self.closed or conf is None or free < 2:
                return None
            self.splits[token] = free
            claims = self._claims(free)
            for part in range(free):
                job = dict(conf, code=code, line=line, column=column, path=path)
                job["share"] = [part, free, start] + ([claims] if claims else [])
                self.urgent.append({"job": job, "tokens": [token], "claims": claims})
                if claims:
                    self.joinable.setdefault(claims, self.urgent[-1])
            self.counts["splits"] += 1
            if self.thread is None:
                self.thread = threading.Thread(target=self._run, name="LSP-doc-pool", daemon=True)
                self.thread.start()
        self._wake()
        return token

    def wait_split(self, token, timeout):
        """Whether every share of the split was answered (or lost), waiting
        `timeout` s at most."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while self.splits.get(token, 0) and not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.waiters.wait(left)
            self.splits.pop(token, None)
            return True

    def _claims(self, shares):
        """With the lock held: a new folder of claims for `shares` shares
        documenting one list at once (each candidate is the first share's to
        create the file named by its index there, so a share that is done
        with one takes the next one left: shares that cost unequally end
        together), or None (each share its candidates by index)."""
        try:
            folder = tempfile.mkdtemp(prefix=CLAIMS_PREFIX + "%d-" % os.getpid())
        except OSError:
            return None
        self.claims[folder] = shares
        return folder

    def _unclaim(self, entry):
        """With the lock held: the entry's share is answered or given up;
        the claims folder goes with its last share."""
        folder = entry.pop("claims", None)
        if folder not in self.claims:
            return
        self.joinable.pop(folder, None)  # what is left is taken
        self.claims[folder] -= 1
        if self.claims[folder] <= 0:
            del self.claims[folder]
            shutil.rmtree(folder, ignore_errors=True)

    def _free(self, queued=True):
        """With the lock held: the workers free or yet to start, less the
        modules queued for them (`queued`)."""
        free = sum(p.job is None for p in self.procs) + self.size - len(self.procs)
        if queued:
            free -= len(self.urgent) + len(self.queue) + len(self.later)
        return free

    def _join(self, folder, count):
        """With the lock held: `count` more shares of the list whose shares
        claim their candidates in `folder`, while none of them has answered
        (they take what is left; a split waiting for the list waits for
        them too), first in line."""
        entry = self.joinable.get(folder)
        if entry is None or count <= 0:
            return
        for _ in range(count):
            joiner = dict(entry, tokens=list(entry["tokens"]), claims=folder)
            joiner.pop("sent", None)
            joiner.pop("started", None)
            if "job" in entry:
                joiner["job"] = dict(entry["job"])
            if entry.get("share"):
                joiner["share"] = list(entry["share"])
            if "group" in entry:
                entry["group"]["left"] += 1
            for token in joiner["tokens"]:
                if token in self.splits:
                    self.splits[token] += 1
            self.claims[folder] += 1
            self.urgent.append(joiner)
        self._wake()

    def _answered(self, entry):
        """With the lock held: the entry is off its splits' counts."""
        self._unclaim(entry)
        for token in entry.get("tokens", ()):
            if token in self.splits:
                self.splits[token] -= 1

    def _pending(self):
        return len(self.queue) + len(self.later) + len(self.urgent) + self.handing

    def wait_idle(self, timeout):
        """Until every queued module is answered (tests, the prime command)."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while self._pending() or any(p.job is not None for p in self.procs):
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    return False
                self.waiters.wait(min(left, 0.5))
        return True

    def close(self, wait=0.0):
        """Ends every worker: their input closed, killed after `wait` s."""
        with self.lock:
            self.closed = True
            procs, self.procs = self.procs, []
            self.queue.clear()
            self.later.clear()
            self.urgent.clear()
            claims, self.claims = self.claims, {}
            self.joinable.clear()
            self.waiters.notify_all()
        for folder in claims:
            shutil.rmtree(folder, ignore_errors=True)
        self._wake()
        _end(procs, wait)

    def stats(self):
        with self.lock:
            out = dict(self.counts)
            out["size"] = self.size
            out["workers"] = len(self.procs)
            out["busy"] = sum(p.job is not None for p in self.procs)
            out["pending"] = self._pending()
            out["pids"] = [p.popen.pid for p in self.procs]
            out["running"] = [_what(p.job[0]) for p in self.procs if p.job is not None]
            out["done_names"] = list(self.done_names)
            out["closed"] = self.closed
            return out

    # -- the dispatcher thread ---------------------------------------------

    def _wake(self):
        try:
            os.write(self.wake_w, b"x")
        except OSError:
            pass

    def _run(self):
        sel = selectors.DefaultSelector()
        sel.register(self.wake_r, selectors.EVENT_READ)
        try:
            while True:
                with self.lock:
                    if self.closed:
                        return
                self._dispatch(sel)
                for key, _ in sel.select(timeout=1.0):
                    if key.fileobj == self.wake_r:
                        try:
                            while os.read(self.wake_r, 4096):
                                pass
                        except BlockingIOError:
                            pass
                    else:
                        self._read(sel, key.data)
                self._check_timeouts(sel)
        except Exception as e:  # noqa: BLE001 - the kernel goes on without workers
            logger.warning("[LSP] Documentation workers stopped: %s", e)
            self.close()
        finally:
            sel.close()

    def _dispatch(self, sel):
        while True:
            with self.lock:
                seen = bool(self.urgent or self.queue)
                if self.closed or not (seen or self.later or self.joinable):
                    return
                proc = next((p for p in self.procs if p.job is None), None)
                spawn = proc is None and len(self.procs) < self.size
                if proc is None and not spawn:
                    return
                if not seen and self.joinable and proc is not None:
                    # nothing seen waits: a worker already started and free
                    # helps a list still being documented (the oldest)
                    self._join(next(iter(self.joinable)), 1)
                if not (self.urgent or self.queue or self.later):
                    return
                entry = (self.urgent or self.queue or self.later).popleft()
                self.handing += 1
            try:
                self._hand(sel, proc, entry)
            finally:
                with self.lock:
                    self.handing -= 1
                    self.waiters.notify_all()

    def _hand(self, sel, proc, entry):
        job = entry.get("job")
        if job is None:
            bridge = entry["ref"]()
            job = None if bridge is None else _job_of(bridge, entry["name"])
            del bridge
            if job is None:
                with self.lock:
                    self._answered(entry)
                return
            if entry["share"]:
                job["share"] = entry["share"]
        if proc is None:
            proc = self._spawn(sel)
            if proc is None:  # no worker can be started: the kernel computes it
                with self.lock:
                    self._answered(entry)
                return
        with self.lock:
            job["id"] = self.next_id
            self.next_id += 1
            entry["sent"] = job
            entry["started"] = time.monotonic()
            proc.job = (entry, time.monotonic())
            self.counts["jobs"] += 1
        try:
            line = json.dumps(job) + "\n"
            proc.popen.stdin.write(line.encode("utf-8", "surrogateescape"))
            proc.popen.stdin.flush()
        except OSError:
            self._lost(sel, proc)

    def _spawn(self, sel):
        env = dict(os.environ)
        env["LSP_BRIDGE_IDLE_WARMING"] = "0"
        env["LSP_BRIDGE_DOC_WORKERS"] = "0"
        env.setdefault("LSP_BRIDGE_DOC_WORKER_RSS", str(worker_memory_bound(self.size)))
        try:
            popen = subprocess.Popen(
                [sys.executable, "-c", _WORKER_CODE, _package_root(), str(os.getpid())],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=None
                if os.environ.get("LSP_BRIDGE_DOC_WORKER_STDERR")
                else subprocess.DEVNULL,
                env=env,
                close_fds=True,
                start_new_session=True,
            )
        except OSError as e:
            logger.warning("[LSP] Documentation worker not started: %s", e)
            with self.lock:
                self.size = len(self.procs)  # no more tries
            return None
        proc = _Proc(popen)
        os.set_blocking(popen.stdout.fileno(), False)
        sel.register(popen.stdout.fileno(), selectors.EVENT_READ, proc)
        with self.lock:
            self.procs.append(proc)
            self.counts["started"] += 1
        return proc

    def _read(self, sel, proc):
        try:
            chunk = os.read(proc.popen.stdout.fileno(), 65536)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if not chunk:
            self._lost(sel, proc)
            return
        proc.buffer += chunk
        while b"\n" in proc.buffer:
            line, proc.buffer = proc.buffer.split(b"\n", 1)
            try:
                answer = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                entry = proc.job[0] if proc.job is not None else None
                if entry is not None:
                    self._answered(entry)
                proc.job = None
                proc.modules += 1
                if "error" in answer:
                    self.counts["failed"] += 1
                elif "share" in answer:
                    self.counts["shares"] += 1
                if "error" not in answer and entry is not None and "group" in entry:
                    group = entry["group"]
                    group["left"] -= 1
                    if group["left"] == 0:  # the module's last share
                        self.counts["done"] += 1
                        self.done_names.append(group["name"])
                        del self.done_names[:-256]
                self.waiters.notify_all()
            if answer.get("last"):
                with self.lock:
                    self.counts["recycled"] += 1
                self._drop(sel, proc, kill=False)
                return

    def _check_timeouts(self, sel):
        now = time.monotonic()
        for proc in list(self.procs):
            if proc.job is not None and now - proc.job[1] > JOB_TIMEOUT:
                proc.popen.kill()
                self._lost(sel, proc)

    def _lost(self, sel, proc):
        """A worker ended with a module unanswered: that module is given up."""
        job = proc.job
        self._drop(sel, proc)
        if job is None:
            return
        with self.lock:
            self._answered(job[0])
            self.counts["lost"] += 1
            first = not self.lost_logged
            self.lost_logged = True
            self.waiters.notify_all()
        if first:
            code = proc.popen.poll()
            logger.warning(
                "[LSP] Documentation worker %s ended (exit status %s) while documenting %s; "
                "its candidates are documented by the requests that ask for them",
                proc.popen.pid,
                code,
                _what(job[0]),
            )

    def _drop(self, sel, proc, kill=True):
        try:
            sel.unregister(proc.popen.stdout.fileno())
        except (KeyError, ValueError, OSError):
            pass
        with self.lock:
            if proc in self.procs:
                self.procs.remove(proc)
            proc.job = None
        _end([proc], 0.0, kill)


def _what(entry):
    job = entry.get("sent") or entry.get("job") or {}
    name = job.get("name", entry.get("name"))
    if isinstance(name, list):
        name = ".".join(name) + "."
    what = "code" in job and "a request's list" or name or "the top level"
    if job.get("share"):
        part, parts = job["share"][:2]
        return f"{what} (share {part + 1}/{parts})"
    return what


def _end(procs, wait, kill=True):
    """Closes the workers' pipes (each leaves at its input's end, between two
    bytecodes); with `kill`, those still there after `wait` s are killed."""
    for proc in procs:
        for stream in (proc.popen.stdin, proc.popen.stdout):
            try:
                stream.close()
            except OSError:
                pass
    if not kill:
        return  # it ends by itself; subprocess reaps it at a later start
    deadline = time.monotonic() + wait
    for proc in procs:
        try:
            proc.popen.wait(max(deadline - time.monotonic(), 0.0))
        except subprocess.TimeoutExpired:
            proc.popen.kill()
            try:
                proc.popen.wait(0.05)
            except subprocess.TimeoutExpired:
                pass


def _job_of(bridge, name):
    """The configuration a worker needs to compute what `bridge` would."""
    from corvane_master.python_server import lsp_bridge

    try:
        import jedi

        project = bridge._jedi_project
        temp = bridge._temp_dir
        if temp is None:
            return None
        texts = {}
        folder = temp.name
        for entry in os.scandir(folder):
            if entry.name.endswith(".py") and entry.is_file(follow_symlinks=False):
                with open(entry.path, encoding="utf-8", errors="surrogateescape") as f:
                    texts[entry.name[:-3]] = f.read()
        settings = {
            k: v
            for k, v in vars(jedi.settings).items()
            if not k.startswith("_") and isinstance(v, _SETTING_TYPES)
        }
        conf = {
            "sys_path": list(sys.path),
            "settings": settings,
            "store": lsp_bridge._persisted_doc_cache()["directory"],
            "project": {
                "added_sys_path": [str(p) for p in project.added_sys_path],
                "sys_path": None
                if project._sys_path is None
                else [str(p) for p in project._sys_path],
                "smart_sys_path": project._smart_sys_path,
                "load_unsafe_extensions": project._load_unsafe_extensions,
                "environment_path": project._environment_path,
            },
            "texts": texts,
        }
    except Exception as e:  # noqa: BLE001 - nothing to hand over: the kernel computes it
        logger.debug("[LSP] Documentation job not made: %s", e)
        return None
    conf["context"] = hash(json.dumps(conf, sort_keys=True, default=str))
    conf["name"] = name
    return conf


_pool = None
_forgotten = []  # a forked child's copies, never touched


def pool(size=None):
    """The process's pool (made at the first call)."""
    global _pool
    if _pool is None or _pool.closed or _pool.pid != os.getpid():
        _pool = Pool(default_size() if size is None else size)
    elif size is not None:
        _pool.size = size
    return _pool


def submit(bridge, names, size, low=False):
    pool(size).submit(bridge, names, low)


def attributes(bridge, text, size):
    pool(size).attributes(bridge, text)


_IMPORT = re.compile(r"^[ \t]*import[ \t]+([A-Za-z_][\w.]*)(?:[ \t]+as[ \t]+(\w+))?[ \t]*$", re.M)


def attribute_uses(text):
    """(module, attribute) of each `alias.attribute.` in `text` whose alias
    an `import module [as alias]` line of the text binds, in order met."""
    aliases = {}
    for m in _IMPORT.finditer(text):
        aliases[m.group(2) or m.group(1)] = m.group(1)
    if not aliases:
        return []
    pattern = "|".join(re.escape(a) for a in sorted(aliases, key=len, reverse=True))
    uses = dict.fromkeys(
        (aliases[alias], attribute)
        for alias, attribute in re.findall(rf"(?<![\w.])({pattern})\.([A-Za-z_]\w*)\.", text)
    )
    return list(uses)


def split(bridge, code, line, column, path, start, module=None):
    if _pool is None or _pool.pid != os.getpid() or _pool.closed:
        return None
    return _pool.split(bridge, code, line, column, path, start, module)


def wait_split(token, timeout):
    return _pool is None or _pool.wait_split(token, timeout)


def forget(bridge):
    if _pool is not None and _pool.pid == os.getpid():
        _pool.forget(bridge)


def close(wait=0.0):
    if _pool is not None and _pool.pid == os.getpid():
        _pool.close(wait)


def _after_fork_in_child():
    global _pool
    if _pool is not None:
        # the parent's workers: the child's copies of their pipe ends become
        # /dev/null (a worker must see its input end when the parent goes;
        # the file objects keep an fd of their own to close), nothing else
        # of the pool is touched
        null = os.open(os.devnull, os.O_RDWR)
        for proc in _pool.procs:
            for stream in (proc.popen.stdin, proc.popen.stdout):
                try:
                    os.dup2(null, stream.fileno())
                except (OSError, ValueError):
                    pass
        os.close(null)
        _forgotten.append(_pool)
        _pool = None


def _at_exit():
    close(_EXIT_WAIT)


os.register_at_fork(after_in_child=_after_fork_in_child)
atexit.register(_at_exit)
