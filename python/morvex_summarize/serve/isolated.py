"""Large bodies condensed in a process of their own.

Reading, hashing and condensing a body of many megabytes is seconds of work for the
interpreter. In a thread it would take the interpreter's lock from the event loop that
serves every other client; in a process of its own it takes a core, and the loop keeps
its own. The process condenses one body at a time. What it needs of the proxy it asks
for over a pipe: the stored summaries (find, put) and the summary requests, which the
proxy sends on its own loop with the request's key, as it does for any body.

The process is started (spawned, not forked: the proxy runs threads) on the first large
body, and again if it ends; a body it could not finish goes on unchanged, with a warning.
"""

from __future__ import annotations

import asyncio
import dataclasses
import multiprocessing
from collections.abc import Awaitable, Callable
from typing import Any

from .work import Answered, Done, Job, Refusal, one_line, run_task

# -- what goes over the pipe: a `Job` (None: stop) to the process; from it, the messages
# below, each answered by the proxy where it says so.


@dataclasses.dataclass(frozen=True)
class Find:
    """The stored summary that the longest of ``keys`` names (answered: `StateStore.find`'s
    result)."""

    keys: list[str]


@dataclasses.dataclass(frozen=True)
class Put:
    """An entry to store under ``key`` (not answered)."""

    key: str
    entry: Any


@dataclasses.dataclass(frozen=True)
class Complete:
    """A summary request for the writer's model (answered: `Completed`)."""

    messages: list[dict[str, Any]]
    max_tokens: int
    writer: Any


@dataclasses.dataclass(frozen=True)
class Completed:
    """The summary's text, or (``ok`` False) why there is none."""

    ok: bool
    text: str


@dataclasses.dataclass(frozen=True)
class Finished:
    """The job's outcome: its last message."""

    done: Done | Answered | Refusal


class _Remote:
    """In the process: the proxy's stored summaries and its summarizer, over the pipe."""

    def __init__(self, conn: Any, writer: Any = None) -> None:
        self.conn = conn
        self.writer = writer

    def find(self, keys: list[str]) -> Any:
        self.conn.send(Find(keys))
        return self.conn.recv()

    def put(self, key: str, entry: Any) -> None:
        self.conn.send(Put(key, entry))

    async def complete(self, messages: list[dict[str, Any]], max_tokens: int) -> Any:
        from ..clients import Reply
        from ..errors import ModelError

        self.conn.send(Complete(messages, max_tokens, self.writer))
        answer: Completed = self.conn.recv()
        if not answer.ok:
            raise ModelError(answer.text)
        return Reply(answer.text)


def _serve(conn: Any) -> None:
    """The process's loop: a job in, its `Finished` out, until the pipe closes."""
    while True:
        try:
            job: Job | None = conn.recv()
        except (EOFError, OSError):
            return
        if job is None:
            return
        remote = _Remote(conn)
        offline = job.offline

        def summarizer(body: Any, writer: Any) -> Any:
            return offline if offline is not None else _Remote(conn, writer)

        try:
            done: Done | Answered | Refusal = run_task(job, remote, summarizer)
        except Exception as exc:  # noqa: BLE001 - reported to the proxy, which goes on
            done = Done(None, warning=f"passed on unchanged: condensing failed: "
                                      f"{type(exc).__name__}: {one_line(exc)}")
        if isinstance(done, Done) and done.outcome is not None:
            done.outcome = dataclasses.replace(done.outcome, body=None)  # sent as bytes
        conn.send(Finished(done))


Completer = Callable[[list[dict[str, Any]], int, Any], Awaitable[Any]]


class Isolated:
    """The process, seen from the proxy's event loop."""

    def __init__(self) -> None:
        self.process: Any = None
        self.conn: Any = None
        self.lock = asyncio.Lock()

    def _start(self) -> None:
        context = multiprocessing.get_context("spawn")
        self.conn, child = context.Pipe()
        self.process = context.Process(target=_serve, args=(child,), daemon=True,
                                       name="morvex-condense")
        self.process.start()
        child.close()

    def _end(self) -> None:
        process, conn = self.process, self.conn
        self.process = self.conn = None
        if conn is not None:
            conn.close()
        if process is not None:
            process.terminate()
            process.join(5)

    async def run(self, job: Job, store: Any,
                  complete: Completer) -> Done | Answered | Refusal:
        """Runs one job (its ``offline`` summarizer writes the summaries in the process);
        ``complete`` sends a summary request (messages, max_tokens, the writer:
        `writer_of`)."""
        async with self.lock:
            if self.process is None or not self.process.is_alive():
                self._end()
                await asyncio.to_thread(self._start)
            conn = self.conn
            try:
                await asyncio.to_thread(conn.send, job)
                while True:
                    message: Find | Put | Complete | Finished = await asyncio.to_thread(
                        conn.recv)
                    if isinstance(message, Find):
                        conn.send(store.find(message.keys))
                    elif isinstance(message, Put):
                        store.put(message.key, message.entry)
                    elif isinstance(message, Complete):
                        try:
                            reply = await complete(message.messages, message.max_tokens,
                                                   message.writer)
                            answer = Completed(True, reply.content)
                        except Exception as exc:  # the process makes a fallback summary
                            answer = Completed(False, one_line(exc))
                        conn.send(answer)
                    else:
                        return message.done
            except (EOFError, OSError) as exc:
                self._end()
                return Done(None, warning=f"passed on unchanged: the condensing process "
                                          f"ended: {type(exc).__name__}")

    def close(self) -> None:
        if self.conn is not None:
            try:
                self.conn.send(None)
            except OSError:
                pass
            if self.process is not None:
                self.process.join(5)
        self._end()
