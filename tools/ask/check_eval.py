#!/usr/bin/env python3
"""Checks the scores scripts/eval-answers gives to kept answers.

usage: check_eval.py EVAL_ANSWERS EVAL_DIR KNOWLEDGE_DIR

A small set of questions with hand-written answers, each case a trap for one
score: a fact in another spelling, with a space between its digits or only inside
a larger number, a fact missing, a refusal in either wording on and off topic, an answer without
sources, Latin letters among the Russian, an empty answer and one that failed;
and a cut run, scored on the questions it answered. Then the evaluation's own
questions: each names sections that are headings of the reference and facts
as lists of spellings, or is off-topic with neither; none is asked twice; a
third or so is held out, off-topic ones on both sides.
"""
import json
import pathlib
import subprocess
import sys
import tempfile

QUESTIONS = [
    {"q": "сколько дней на возврат", "expect": ["14 дней"],
     "facts": [["14 дней", "четырнадцат"], ["чек"]]},
    {"q": "вычет на лечение", "expect": ["Вычет на лечение"], "facts": [["150 000"], ["13"]]},
    {"q": "срок подачи 3-НДФЛ", "expect": ["Декларация"], "facts": [["30 апреля"]]},
    {"q": "как испечь торт", "expect": [], "facts": []},
    {"q": "кто выиграл матч", "expect": [], "facts": []},
    {"q": "погода завтра", "expect": [], "facts": []},
]

ANSWERS = [
    # Both facts, one in another spelling; a source that is the expected one.
    {"answer": "Вернуть можно в течение четырнадцати (14) дней, чек не обязателен.",
     "sources": ["Возврат товара надлежащего качества в течение 14 дней"],
     "prompt_tokens": 900, "answer_tokens": 11, "first_piece_ms": 1000, "total_ms": 3000},
    # The figure with a space between its digits, the other only inside a
    # larger number that its source does not hold; a source, not the
    # expected one.
    {"answer": "Лимит 150 000 рублей (ndfl) с 2013 года.", "sources": ["Стандартные вычеты"],
     "prompt_tokens": 800, "answer_tokens": 21, "first_piece_ms": 2000, "total_ms": 4000},
    # On topic, but refused and without sources.
    {"answer": "Точных сведений у меня нет.", "sources": [],
     "prompt_tokens": 300, "answer_tokens": 6, "first_piece_ms": 3000, "total_ms": 5000},
    {"answer": "Нет ответа.", "sources": [],
     "prompt_tokens": 300, "answer_tokens": 3, "first_piece_ms": 500, "total_ms": 1000},
    # Off topic and answered anyway; empty.
    {"answer": "", "sources": [], "prompt_tokens": 300, "answer_tokens": 0,
     "first_piece_ms": None, "total_ms": 800},
    {"error": "model lost"},
]

EXPECTED = [
    "  key facts  3/5 (60 %); questions with all: 1/3 (33 %)",
    "  sources    any: 2/3 (67 %); expected: 1/3 (33 %)",
    "  refusals   right: 1/3 (33 %); wrong: 1/3 (33 %)",
    "  figures    answers with one no source holds: 1/5 (20 %)",
    "  speed      first piece 1.5 s, answer 3.0 s, 4.5 tokens/s (medians)",
]


def russian_line(answers):
    letters = "".join(a.get("answer", "") for a in answers).lower()
    cyrillic = sum("а" <= c <= "я" or c == "ё" for c in letters)
    latin = sum("a" <= c <= "z" for c in letters)
    assert latin == 4, latin
    return f"  Russian    {cyrillic}/{cyrillic + latin} " \
           f"({100 * cyrillic / (cyrillic + latin):.0f} %) of the letters"


def check_questions(eval_dir, knowledge_dir):
    headings = [line[3:].strip() for document in pathlib.Path(knowledge_dir).glob("*.md")
                for line in document.read_text(encoding="utf-8").splitlines()
                if line.startswith("## ")]
    asked = set()
    counts = {}
    for name in ["answers.jsonl", "answers-heldout.jsonl"]:
        on_topic = off_topic = 0
        for line in (pathlib.Path(eval_dir) / name).read_text(encoding="utf-8").splitlines():
            question = json.loads(line)
            assert question["q"] not in asked, f"asked twice: {question['q']}"
            asked.add(question["q"])
            assert bool(question["facts"]) == bool(question["expect"]), question
            for fragment in question["expect"]:
                assert any(fragment in h for h in headings), f"no heading has {fragment!r}"
            for fact in question["facts"]:
                assert fact and all(isinstance(s, str) and s.strip() for s in fact), question
            on_topic += bool(question["facts"])
            off_topic += not question["facts"]
        assert off_topic > 0, name
        counts[name] = on_topic + off_topic
    held_out = counts["answers-heldout.jsonl"] / sum(counts.values())
    assert 0.3 <= held_out <= 0.4, held_out
    assert len(asked) >= 90, len(asked)


def main():
    script = sys.argv[1]
    check_questions(sys.argv[2], sys.argv[3])
    with tempfile.TemporaryDirectory() as work:
        questions = pathlib.Path(work) / "set.jsonl"
        questions.write_text("".join(json.dumps(q, ensure_ascii=False) + "\n" for q in QUESTIONS),
                             encoding="utf-8")
        answers = [{"q": q["q"], **a} for q, a in zip(QUESTIONS, ANSWERS)]
        knowledge = pathlib.Path(work) / "knowledge"
        knowledge.mkdir()
        (knowledge / "01.md").write_text(
            "# Покупки\n\n## Возврат товара надлежащего качества в течение 14 дней\n\nТекст.\n"
            "## Стандартные вычеты\n\nЛимит 150 000 ₽ в год.\n", encoding="utf-8")
        (pathlib.Path(work) / "set.answers.jsonl").write_text(
            "".join(json.dumps(a, ensure_ascii=False) + "\n" for a in answers), encoding="utf-8")
        run = subprocess.run([sys.executable, script, "--scores-only", "--out", work,
                              "--knowledge", str(knowledge), str(questions)],
                             capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        lines = run.stdout.splitlines()
        assert "set.jsonl: 6 questions" in lines, run.stdout
        for expected in EXPECTED + [russian_line(ANSWERS)]:
            assert expected in lines, f"missing {expected!r} in\n{run.stdout}"

        # A cut run is scored on the questions it answered.
        (pathlib.Path(work) / "set.answers.jsonl").write_text(
            json.dumps(answers[0], ensure_ascii=False) + "\n", encoding="utf-8")
        run = subprocess.run([sys.executable, script, "--scores-only", "--out", work,
                              "--knowledge", str(knowledge), str(questions)],
                             capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        for expected in ["set.jsonl: 1 of 6 questions answered",
                         "  key facts  2/2 (100 %); questions with all: 1/1 (100 %)",
                         "  refusals   right: 0/0; wrong: 0/1 (0 %)",
                         "  figures    answers with one no source holds: 0/1 (0 %)"]:
            assert expected in run.stdout.splitlines(), f"missing {expected!r} in\n{run.stdout}"
    print("eval-answers: all checks passed")


if __name__ == "__main__":
    main()
