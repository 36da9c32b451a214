"""Runs the real Codex CLI through `morvex-summarize serve --carry-out-compaction` in front
of an upstream that cannot compact, and checks that a task whose context is compacted
finishes; then the same without the flag, where the upstream's refusal reaches Codex.

    python scripts/codex-compaction.py [--python PYTHON] [--codex-version VERSION]

Codex comes from its PyPI wheel (openai-codex-cli-bin), installed into a scratch virtual
environment under /tmp, never into the project. Everything runs inside a network
namespace of its own with only loopback up (``unshare -rn``), so nothing Codex or the
proxy sends can leave the machine; Codex's analytics and telemetry are off besides. The
upstream plays the model on loopback: two turns that call a shell tool and report a
context far over Codex's compaction limit, then a final answer; a request whose input
ends with ``compaction_trigger`` gets 400, as an upstream that cannot compact gives.
The proxy is the working tree's (``python/`` first on the path), run by ``--python``
(default: the test environment's interpreter). Exit status 0 when both runs behave.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parent.parent
INSIDE = "MORVEX_CODEX_NAMESPACE"
UPSTREAM_PORT, PROXY_PORT = 9901, 9902
TOOL_TURNS = 2
HEADING = "## Conversation History Summary"


class Model(BaseHTTPRequestHandler):
    """The upstream: records each request's input; answers as described above."""

    calls: list[list[Any]] = []
    turns = 0

    def log_message(self, *args: Any) -> None:
        pass

    def _send(self, status: int, content: bytes, kind: str) -> None:
        self.send_response(status)
        self.send_header("content-type", kind)
        self.send_header("content-length", str(len(content)))
        self.end_headers()
        self.wfile.write(content)

    def do_GET(self) -> None:
        self._send(404, b'{"error": {"message": "not here", "type": "not_found"}}',
                   "application/json")

    def do_POST(self) -> None:
        body = json.loads(self.rfile.read(int(self.headers.get("content-length", 0))))
        items = body.get("input") if isinstance(body.get("input"), list) else []
        Model.calls.append(items)
        if items and items[-1].get("type") == "compaction_trigger":
            self._send(400, json.dumps({"error": {
                "message": "Invalid value: 'compaction_trigger'.",
                "type": "invalid_request_error"}}).encode(), "application/json")
            return
        Model.turns += 1
        tools = {t.get("name") for t in body.get("tools", [])}
        if Model.turns <= TOOL_TURNS:
            name = "exec_command" if "exec_command" in tools else "shell"
            arguments = ({"cmd": f"echo step {Model.turns}"} if name == "exec_command"
                         else {"command": ["bash", "-lc", f"echo step {Model.turns}"]})
            item: dict[str, Any] = {
                "type": "function_call", "id": f"fc_{Model.turns}", "status": "completed",
                "call_id": f"call_{Model.turns}", "name": name,
                "arguments": json.dumps(arguments)}
        else:
            item = {"type": "message", "id": "msg_final", "role": "assistant",
                    "status": "completed", "content": [
                        {"type": "output_text", "text": "All done.", "annotations": []}]}
        response = {"id": f"resp_{Model.turns}", "object": "response", "created_at": 0,
                    "status": "completed", "model": body.get("model"), "output": [item],
                    "usage": {"input_tokens": 900_000,
                              "input_tokens_details": {"cached_tokens": 0},
                              "output_tokens": 10,
                              "output_tokens_details": {"reasoning_tokens": 0},
                              "total_tokens": 900_010}}
        events = [{"type": "response.created",
                   "response": {**response, "status": "in_progress", "output": []}},
                  {"type": "response.output_item.added", "output_index": 0, "item": item},
                  {"type": "response.output_item.done", "output_index": 0, "item": item},
                  {"type": "response.completed", "response": response}]
        stream = "".join(f"event: {e['type']}\ndata: {json.dumps({**e, 'sequence_number': n})}"
                         f"\n\n" for n, e in enumerate(events))
        self._send(200, stream.encode(), "text/event-stream")


def codex_binary(version: str) -> pathlib.Path:
    """Codex from its wheel, in a scratch environment under /tmp (made once)."""
    venv = pathlib.Path(tempfile.gettempdir()) / f"morvex-codex-{version}"
    found = list(venv.glob("lib/python*/site-packages/codex_cli_bin/bin/codex"))
    if not found:
        subprocess.run([sys.executable, "-m", "venv", "--clear", str(venv)], check=True)
        subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "--quiet",
                        f"openai-codex-cli-bin=={version}"], check=True)
        found = list(venv.glob("lib/python*/site-packages/codex_cli_bin/bin/codex"))
    return found[0]


def wait_for(url: str, seconds: float) -> None:
    deadline = time.monotonic() + seconds
    while True:
        try:
            urllib.request.urlopen(url, timeout=1)
            return
        except urllib.error.HTTPError:
            return  # it answers
        except OSError:
            if time.monotonic() > deadline:
                raise SystemExit(f"codex-compaction: {url} did not come up in {seconds:g} s")
            time.sleep(0.2)


def one_run(codex: pathlib.Path, python: str, carry: bool, work: pathlib.Path) -> dict[str, Any]:
    """Codex through the proxy, with or without --carry-out-compaction: what happened."""
    Model.calls, Model.turns = [], 0
    command = [python, "-m", "morvex_summarize", "serve", "--port", str(PROXY_PORT),
               "--upstream", f"http://127.0.0.1:{UPSTREAM_PORT}/v1", "--budget", "100000",
               "--summarizer-llm", "extractive"] + (["--carry-out-compaction"] if carry else [])
    env = {**os.environ, "PYTHONPATH": str(ROOT / "python")}
    log = work / f"proxy-{carry}.log"
    with open(log, "w") as out:
        proxy = subprocess.Popen(command, env=env, stdout=out, stderr=subprocess.STDOUT)
    try:
        wait_for(f"http://127.0.0.1:{PROXY_PORT}/v1/models", 30)
        home = work / f"codex-home-{carry}"
        home.mkdir()
        (home / "config.toml").write_text(
            'model = "gpt-5.1-codex"\n'
            "model_auto_compact_token_limit = 5000\n"
            f'openai_base_url = "http://127.0.0.1:{PROXY_PORT}/v1"\n'
            "check_for_update_on_startup = false\n"
            "[analytics]\nenabled = false\n[feedback]\nenabled = false\n"
            '[otel]\nexporter = "none"\n')
        codex_env = {k: v for k, v in os.environ.items() if not k.startswith("OPENAI_")}
        codex_env.update(CODEX_HOME=str(home), CODEX_API_KEY="sk-loopback",
                         OPENAI_API_KEY="sk-loopback")
        started = time.monotonic()
        done = subprocess.run([str(codex), "exec", "--skip-git-repo-check",
                               "--dangerously-bypass-approvals-and-sandbox",
                               "Run two shell steps, then say that you are done."],
                              cwd=work, env=codex_env, capture_output=True, text=True,
                              timeout=180)
        seconds = time.monotonic() - started
    finally:
        proxy.terminate()
        proxy.wait(30)
    triggers = sum(1 for items in Model.calls
                   if items and items[-1].get("type") == "compaction_trigger")
    summarized = sum(1 for items in Model.calls if HEADING in json.dumps(items))
    compacted = log.read_text().count("compacted in the turn")
    return {"carry": carry, "status": done.returncode, "seconds": round(seconds, 1),
            "finished": done.stdout.strip().endswith("All done."),
            "upstream requests": len(Model.calls), "triggers upstream": triggers,
            "compactions by the proxy": compacted, "requests with the summary": summarized,
            "error": next((line.strip() for line in (done.stdout + done.stderr).splitlines()
                           if "compact" in line.lower() and "error" in line.lower()), "")}


def inside(args: argparse.Namespace) -> int:
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    codex = pathlib.Path(args.codex)
    server = ThreadingHTTPServer(("127.0.0.1", UPSTREAM_PORT), Model)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    work = pathlib.Path(tempfile.mkdtemp(prefix="morvex-codex-run-"))
    try:
        runs = [one_run(codex, args.python, carry, work) for carry in (True, False)]
    finally:
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    for run in runs:
        print(json.dumps(run))
    carried, plain = runs
    good = (carried["status"] == 0 and carried["finished"]
            and carried["triggers upstream"] == 0 and carried["compactions by the proxy"] > 0
            and carried["requests with the summary"] > 0
            and plain["triggers upstream"] > 0 and not plain["compactions by the proxy"])
    print("codex-compaction: " + ("passed" if good else "FAILED"))
    return 0 if good else 1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", default=str(ROOT / ".venv-test-312" / "bin" / "python"),
                        help="the interpreter that runs the proxy (with the serve extra)")
    parser.add_argument("--codex-version", default="0.169.0")
    parser.add_argument("--codex", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if os.environ.get(INSIDE):
        return inside(args)
    if not shutil.which("unshare"):
        print("codex-compaction: needs unshare (util-linux) for a loopback-only namespace",
              file=sys.stderr)
        return 2
    codex = codex_binary(args.codex_version)  # fetched before the network is cut off
    return subprocess.run(["unshare", "-rn", sys.executable, __file__, "--python",
                           args.python, "--codex", str(codex)],
                          env={**os.environ, INSIDE: "1"}).returncode


if __name__ == "__main__":
    sys.exit(main())
