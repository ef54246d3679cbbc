#!/usr/bin/env python3
"""Checks ardimon-ask on the generated fixture models.

usage: check_ask.py ARDIMON_ASK FIXTURE_DIR KNOWLEDGE_DIR

Every question gets one JSON line, in the order asked (file questions
first), with the keys and types an evaluation reads; the sources are
headings of the reference's sections, a question on returning goods quotes
some and an off-topic one none; a bad question file, a missing model and an
unloadable one fail with a message and no answer lines.
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

KEYS = ["q", "answer", "sources", "prompt_tokens", "answer_tokens", "first_piece_ms", "total_ms"]
MAX_TOKENS = 6
WORK = tempfile.mkdtemp(prefix="ardimon-ask-test-")


def headings(knowledge_dir):
    found = set()
    for document in sorted(pathlib.Path(knowledge_dir).glob("*.md")):
        for line in document.read_text(encoding="utf-8").splitlines():
            if line.startswith("## ") or line.startswith("# "):
                found.add(line.split(" ", 1)[1].strip())
    return found


def ask(tool, *args):
    # The tool keeps its vector cache under the temporary directory; the
    # test's own keeps it apart from the evaluations run on this machine.
    env = dict(os.environ, TMPDIR=WORK)
    return subprocess.run([tool, *args], capture_output=True, text=True, timeout=240, env=env)


def check_line(line, question, known):
    assert list(line) == KEYS, f"keys {list(line)}"
    assert line["q"] == question, f"q {line['q']!r} for {question!r}"
    assert isinstance(line["answer"], str)
    assert isinstance(line["sources"], list) and all(isinstance(s, str) for s in line["sources"])
    assert len(line["sources"]) <= 3, line["sources"]
    unknown = [s for s in line["sources"] if s not in known]
    assert not unknown, f"sources that are no heading of the reference: {unknown}"
    assert isinstance(line["prompt_tokens"], int) and line["prompt_tokens"] > 0
    assert isinstance(line["answer_tokens"], int) and 0 <= line["answer_tokens"] <= MAX_TOKENS
    assert isinstance(line["total_ms"], int) and line["total_ms"] >= 0
    first = line["first_piece_ms"]
    if line["answer"]:
        assert isinstance(first, int) and 0 <= first <= line["total_ms"], (first, line["total_ms"])
    else:
        assert first is None, first


def main():
    tool, fixtures, knowledge = sys.argv[1], pathlib.Path(sys.argv[2]), sys.argv[3]
    chat, embed = str(fixtures / "tiny-chat.gguf"), str(fixtures / "tiny-embed.gguf")
    known = headings(knowledge)
    on_topic = "купил кроссовки не подошли по размеру можно вернуть в магазин через неделю"
    off_topic = "сколько калорий в банане"
    command_line = "Как вернуть товар надлежащего качества в течение 14 дней?"

    with tempfile.TemporaryDirectory(dir=WORK) as work:
        questions = pathlib.Path(work) / "questions.jsonl"
        questions.write_text(
            json.dumps({"q": on_topic, "facts": [["14 дней"]]}, ensure_ascii=False) + "\n\n" +
            json.dumps({"q": off_topic}, ensure_ascii=False) + "\n", encoding="utf-8")
        run = ask(tool, "--model", chat, "--max-tokens", str(MAX_TOKENS), "--threads", "1",
                  "--questions", str(questions), command_line)
        assert run.returncode == 0, run.stderr
        lines = [json.loads(text) for text in run.stdout.splitlines()]
        asked = [on_topic, off_topic, command_line]
        assert len(lines) == len(asked), run.stdout
        for line, question in zip(lines, asked):
            check_line(line, question, known)
        assert lines[0]["sources"], "a question on returning goods quoted no section"
        assert lines[1]["sources"] == [], lines[1]["sources"]
        # The prompt quotes the sections: a question with them reads longer.
        assert lines[0]["prompt_tokens"] > lines[1]["prompt_tokens"], lines

        # With an embedding model the passage vectors are built first and the
        # same shape comes out.
        run = ask(tool, "--model", chat, "--embed-model", embed, "--max-tokens", str(MAX_TOKENS),
                  "--threads", "1", on_topic)
        assert run.returncode == 0, run.stderr
        lines = [json.loads(text) for text in run.stdout.splitlines()]
        assert len(lines) == 1, run.stdout
        check_line(lines[0], on_topic, known)

        bad = pathlib.Path(work) / "bad.jsonl"
        bad.write_text('{"q": "первый"}\n{"question": "второй"}\n', encoding="utf-8")
        failures = [
            (["--model", chat, "--questions", str(bad)], 2, "bad.jsonl:2"),
            (["--model", chat, "--max-tokens", "many", "вопрос"], 2, "usage"),
            (["--model", chat], 2, "usage"),
            (["вопрос"], 2, "usage"),
            (["--model", str(fixtures / "truncated.gguf"), "вопрос"], 1, "load_from_file("),
            (["--model", chat, "--embed-model", str(fixtures / "bad-magic.gguf"), "вопрос"], 1,
             "embedding model"),
        ]
        for args, status, message in failures:
            run = ask(tool, *args)
            assert run.returncode == status, (args, run.returncode, run.stderr)
            assert message in run.stderr, (args, run.stderr)
            assert run.stdout == "", (args, run.stdout)
        # A temporary directory that is gone is a message, not a crash.
        gone = pathlib.Path(work) / "gone"
        run = subprocess.run([tool, "--model", chat, "вопрос"], capture_output=True, text=True,
                             timeout=240, env=dict(os.environ, TMPDIR=str(gone)))
        assert run.returncode == 1 and "no temporary directory" in run.stderr, run.stderr
    shutil.rmtree(WORK)
    print("ardimon-ask: all checks passed")


if __name__ == "__main__":
    main()
