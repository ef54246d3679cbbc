#!/usr/bin/env python3
"""Runs llama.cpp's convert_hf_to_gguf.py (its folder given first) for a BERT
model that carries XLM-R's tokenizer: every position embedding is kept,
since such a model counts positions from 0, not from XLM-R's padding id + 1.
A developer's tool of scripts/models."""
import runpy
import sys

source = sys.argv.pop(1)
sys.path.insert(0, source)
from conversion import bert  # noqa: E402  (the converter's own module)


def keep_all_positions(self):
    self._position_offset = None


bert.BertModel._xlmroberta_tokenizer_init = keep_all_positions
sys.argv[0] = f"{source}/convert_hf_to_gguf.py"
runpy.run_path(sys.argv[0], run_name="__main__")
