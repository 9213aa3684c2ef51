"""A documentation worker: one process of the kernel's pool (_doc_pool.py).

Started by the pool as ``python -c ... <package root> <kernel pid>``; reads
jobs from standard input, one JSON object a line, and answers each on
standard output. A job documents one module's completion list,
``import X\\nX.`` completed at the dot (``""``: the top level of a plain
buffer), with a bridge of its own made like the kernel's (the kernel's
``sys.path``, Jedi project paths, Jedi settings and module workspace texts,
sent with the job), and writes what it stored to the documentation cache on
disk, which the kernel reads. Only the extension's own request runs here, so
the texts are the ones a request in the kernel computes.

The worker ends when its standard input closes (the kernel ended, closed the
pool or died: a thread watches for it and leaves between two bytecodes,
never in the middle of a cache write, which holds the interpreter lock), when
the kernel's thread that started it ends (PR_SET_PDEATHSIG on Linux), and
after ``max_modules`` modules or past ``max_rss`` bytes resident (it says so
in its last answer; the pool starts another when it needs one). Past twice
``max_rss`` in the middle of a module it ends at once: the module is lost,
as with a crash, and the kernel computes it.
"""

import json
import os
import sys
import threading

# a module is taken up again until a whole round stores nothing new: what
# Jedi reads after its inference budget ran out is not stored, and a later
# round on the warmer state completes it (as idle warming does)
MIN_ROUNDS = 2
MAX_ROUNDS = 6


def _die_with_parent(parent):
    if sys.platform.startswith("linux"):
        try:
            import ctypes
            import signal

            libc = ctypes.CDLL(None, use_errno=True)
            libc.prctl(1, int(signal.SIGKILL), 0, 0, 0)  # PR_SET_PDEATHSIG
        except Exception:  # noqa: BLE001 - the pipe's end still ends the worker
            pass
    if os.getppid() != parent:  # the kernel was gone before the line above
        os._exit(0)


def _watch_memory(limit):
    import time

    while True:
        time.sleep(0.5)
        if _resident() > limit:
            os._exit(3)


def _resident():
    try:
        with open("/proc/self/statm", "rb") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGESIZE")
    except (OSError, ValueError, IndexError):
        return 0


class _Worker:
    def __init__(self, module):
        self.lsp = module
        self.bridge = None
        self.context = None
        self.texts = {}

    def setup(self, job):
        """Makes the bridge match the kernel's configuration of the job."""
        context = job["context"]
        if context == self.context and self.bridge is not None:
            return
        import jedi

        sys.path[:] = job["sys_path"]
        for name, value in job["settings"].items():
            setattr(jedi.settings, name, value)
        self.lsp._persisted_doc_cache(directory=job["store"])
        if self.bridge is None:
            self.bridge = self.lsp.LSPBridge()
        project = job["project"]
        old = self.bridge._jedi_project
        self.bridge._jedi_project = jedi.Project(
            path=self.bridge._temp_dir.name,
            added_sys_path=project["added_sys_path"],
            sys_path=project["sys_path"],
            smart_sys_path=project["smart_sys_path"],
            load_unsafe_extensions=project["load_unsafe_extensions"],
            environment_path=project["environment_path"],
        )
        del old
        texts = job["texts"]
        for name in set(self.texts) - set(texts):
            self.bridge.delete_module(name)
        self.bridge.sync_modules(texts)
        self.texts = texts
        self.context = context

    def document(self, job):
        """One module's documented list, or a request's (``code``), whole or
        a share (candidates by index), rounds until nothing new is stored."""
        name = job["name"]
        path = None
        if "code" in job:
            code, line, column, path = job["code"], job["line"], job["column"], job["path"]
        elif isinstance(name, list):  # an attribute list: [module, attribute]
            module, attribute = name
            code = f"import {module}\n{module}.{attribute}."
            line, column = 2, len(module) + len(attribute) + 2
        elif name:
            code, line, column = f"import {name}\n{name}.", 2, len(name) + 1
        else:
            code, line, column = "", 1, 0
        self.lsp._idle_warming(share=tuple(job.get("share", (0, 1, 0))))
        try:
            return self._rounds(code, line, column, path)
        finally:
            self.lsp._idle_warming(share=(0, 1, 0))

    def _rounds(self, code, line, column, path):
        stores = self.lsp._completion_doc_cache()["stores"]
        count = 0
        for rounds in range(1, MAX_ROUNDS + 1):
            result = self.bridge.get_completions(code, line, column, path=path)
            count = len(result["completions"])
            now = self.lsp._completion_doc_cache()["stores"]
            if rounds >= MIN_ROUNDS and now == stores:
                break
            stores = now
        self.lsp._persisted_doc_cache(flush=True)
        return count


def _watch(stream, jobs, ready):
    for line in stream:
        with ready:
            jobs.append(line)
            ready.notify()
    os._exit(0)  # the kernel closed the pipe or died


def main():
    root, parent = sys.argv[1], int(sys.argv[2])
    _die_with_parent(parent)
    try:
        os.nice(10)
    except OSError:
        pass
    max_modules = int(os.environ.get("LSP_BRIDGE_DOC_WORKER_MODULES", "24"))
    max_rss = int(os.environ.get("LSP_BRIDGE_DOC_WORKER_RSS", str(3 << 30)))
    sys.path.insert(0, root)
    from corvane_master.python_server import lsp_bridge

    out = os.fdopen(os.dup(1), "w", encoding="utf-8", errors="surrogateescape")
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # stray prints never reach the pipe
    jobs, ready = [], threading.Condition()
    threading.Thread(
        target=_watch,
        args=(sys.stdin.buffer, jobs, ready),
        name="LSP-doc-worker-watch",
        daemon=True,
    ).start()
    threading.Thread(
        target=_watch_memory, args=(2 * max_rss,), name="LSP-doc-worker-memory", daemon=True
    ).start()
    worker = _Worker(lsp_bridge)
    done = 0
    while True:
        with ready:
            while not jobs:
                ready.wait()
            line = jobs.pop(0)
        job = json.loads(line)
        answer = {"id": job["id"], "name": job["name"]}
        if job.get("share"):
            answer["share"] = job["share"]
        try:
            worker.setup(job)
            answer["count"] = worker.document(job)
        except Exception as e:  # noqa: BLE001 - the kernel computes the module itself
            answer["error"] = f"{type(e).__name__}: {e}"
        done += 1
        last = done >= max_modules or _resident() > max_rss
        answer["last"] = last
        out.write(json.dumps(answer) + "\n")
        out.flush()
        if last:
            os._exit(0)


if __name__ == "__main__":
    main()
