#!/usr/bin/python3
"""Writes a tiny but real search model pack for the tests: an image tower and a text tower in ONNX,
a Unigram tokenizer and the manifest with each file's digest.

The image tower averages each colour channel (GlobalAveragePool) and maps the three means to the
embedding with one matrix, so a photo's vector follows its average colour. The text tower averages
the rows of an embedding table picked by the token ids (Gather, ReduceMean), so a query's vector is
the mean of its known words' vectors. Together they make a known photo the nearest to a known word.

usage: make_tiny_towers.py OUT_DIR SPEC_JSON
SPEC_JSON: {"model_id", "dim", "seq_len", "image_size", "words": {word: [dim floats]},
            "colour": [[dim floats] x 3], optional "text_output", "image_output", "text_dim_out"}
"""
import hashlib
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def save(model, path):
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def image_tower(size, colour, output):
    w = np.asarray(colour, dtype=np.float32)  # 3 x dim
    dim = w.shape[1]
    nodes = [
        helper.make_node("GlobalAveragePool", ["pixel_values"], ["pooled"]),
        helper.make_node("Flatten", ["pooled"], ["means"], axis=1),
        helper.make_node("MatMul", ["means", "w"], [output]),
    ]
    graph = helper.make_graph(
        nodes, "image_tower",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, size, size])],
        [helper.make_tensor_value_info(output, TensorProto.FLOAT, [1, dim])],
        [numpy_helper.from_array(w, "w")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def text_tower(seq_len, table, output):
    dim = table.shape[1]
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["rows"], axis=0),
        helper.make_node("ReduceMean", ["rows"], [output], axes=[1], keepdims=0),
    ]
    graph = helper.make_graph(
        nodes, "text_tower",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT32, [1, seq_len])],
        [helper.make_tensor_value_info(output, TensorProto.FLOAT, [1, dim])],
        [numpy_helper.from_array(table, "table")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def main():
    out_dir, spec = sys.argv[1], json.loads(sys.argv[2])
    os.makedirs(out_dir, exist_ok=True)
    dim, seq_len, size = spec["dim"], spec["seq_len"], spec["image_size"]
    text_dim = spec.get("text_dim_out", dim)

    # Specials, then one piece per known word, then a byte piece for every byte, so any text encodes.
    pieces = [["<pad>", 0.0, "control"], ["</s>", 0.0, "control"], ["<unk>", 0.0, "unknown"]]
    rows = [np.zeros(text_dim), np.zeros(text_dim), np.zeros(text_dim)]
    for word, vector in spec["words"].items():
        pieces.append(["\u2581" + word, -1.0, "normal"])
        v = np.zeros(text_dim)
        v[: min(text_dim, len(vector))] = vector[:text_dim]
        rows.append(v)
    for b in range(256):
        pieces.append(["<0x%02X>" % b, -20.0, "byte"])
        rows.append(np.zeros(text_dim))
    table = np.asarray(rows, dtype=np.float32)

    tokenizer = {"pieces": pieces, "unk_id": 2, "eos_id": 1, "pad_id": 0, "min_score": -20.0,
                 "seq_len": seq_len, "punctuation": ".,!?;:\"()", "charsmap": {}}
    files = {
        "image": "image.onnx",
        "text": "text.onnx",
        "tokenizer": "tokenizer.json",
    }
    save(image_tower(size, spec["colour"], spec.get("image_output", "embedding")),
         os.path.join(out_dir, files["image"]))
    save(text_tower(seq_len, table, spec.get("text_output", "embedding")), os.path.join(out_dir, files["text"]))
    with open(os.path.join(out_dir, files["tokenizer"]), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False)

    def digest(name):
        with open(os.path.join(out_dir, name), "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    manifest = {
        "format": 1, "model_id": spec["model_id"], "dim": dim, "seq_len": seq_len, "image_size": size,
        "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5], "min_macos": "13.0",
        "files": {role: {"path": name, "sha256": digest(name)} for role, name in files.items()},
    }
    with open(os.path.join(out_dir, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f)


if __name__ == "__main__":
    main()
