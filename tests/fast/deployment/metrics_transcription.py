"""The metrics parser written plainly in Python, as an oracle for the native module.

It reads pages with the interpreter's own `str.splitlines`, `str.strip`,
`str.split` and `float`, so comparing the module with it on random pages checks
the module's own line, whitespace and number handling against the
interpreter's. Records are returned in their serialised form.
"""
import math


def _split_sample(line):
    """Pieces of a sample line: blanks separate, except inside the quoted label values of the first piece;
    and whether quoted values are honoured (no quoted value is left open)."""
    pieces, start, mode, index = [], 0, "name", 0
    while index < len(line):
        c = line[index]
        if mode == "quoted":
            if c == "\\":
                index += 1
            elif c == '"':
                mode = "labels"
            index += 1
            continue
        if c == " ":
            pieces.append(line[start:index])
            start, mode = index + 1, "rest"
        elif mode == "name" and c == "{":
            mode = "labels"
        elif mode == "name" and c == "}":
            mode = "rest"
        elif mode == "labels" and c == '"':
            mode = "quoted"
        elif mode == "labels" and c == "}":
            mode = "rest"
        index += 1
    if mode == "quoted":
        return line.split(" "), False
    pieces.append(line[start:])
    return pieces, True


def _quoted_split(text, separator):
    parts, start, in_quotes, index = [], 0, False, 0
    while index < len(text):
        c = text[index]
        if in_quotes:
            if c == "\\":
                index += 1
            elif c == '"':
                in_quotes = False
        elif c == '"':
            in_quotes = True
        elif c == separator:
            parts.append(text[start:index])
            start = index + 1
        index += 1
    parts.append(text[start:])
    return parts


def _label_value(raw, quoted):
    if quoted and len(raw) >= 2 and raw[0] == '"':
        index = 1
        while index < len(raw):
            if raw[index] == "\\":
                index += 2
                continue
            if raw[index] == '"':
                break
            index += 1
        if index == len(raw) - 1:
            out, at, body = [], 0, raw[1:-1]
            while at < len(body):
                if body[at] == "\\" and at + 1 < len(body) and body[at + 1] in '\\"n':
                    out.append("\n" if body[at + 1] == "n" else body[at + 1])
                    at += 2
                    continue
                out.append(body[at])
                at += 1
            return "".join(out)
    return raw.strip('"')


def _unpack(parts, expected=2):
    if len(parts) > expected:
        raise ValueError(f"too many values to unpack (expected {expected})")
    if len(parts) < expected:
        raise ValueError(f"need more than {len(parts)} value{'' if len(parts) == 1 else 's'} to unpack")
    return parts


def parse_line(line):
    pieces, quoted = _split_sample(line)
    metric_part, value_text = _unpack(pieces)
    value = float(value_text)
    labels = {}
    if "{" not in metric_part:
        return metric_part.replace("vllm:", ""), value, labels
    open_at = metric_part.index("{")
    name = metric_part[:open_at].replace("vllm:", "")
    if -1 < metric_part.find("}") < open_at:
        return name, value, labels
    if quoted:
        label_part, in_quotes, index = None, False, open_at + 1
        while index < len(metric_part):
            c = metric_part[index]
            if in_quotes:
                if c == "\\":
                    index += 1
                elif c == '"':
                    in_quotes = False
            elif c == '"':
                in_quotes = True
            elif c == "}":
                label_part = metric_part[open_at + 1:index]
                break
            index += 1
        if label_part is None:
            raise ValueError("labels are not closed by '}'")
        pieces = _quoted_split(label_part, ",") if label_part else []
    else:
        close_at = metric_part.find("}")
        if close_at == -1:
            raise ValueError("labels are not closed by '}'")
        label_part = metric_part[open_at + 1:close_at]
        pieces = label_part.split(",") if label_part else []
    for piece in pieces:
        key, raw = _unpack(_quoted_split(piece, "=") if quoted else piece.split("="))
        labels[key] = _label_value(raw, quoted)
    return name, value, labels


def _bucket_key(bound):
    return "+Inf" if bound == math.inf else str(bound)


def parse_page(text):
    """(serialised VLLMStats, skipped lines) for a page."""
    models, histogram_data, filed, skipped = {}, {}, [], []
    current_type = None
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line.startswith("# HELP"):
            continue
        if line.startswith("# TYPE"):
            words = line.split()
            current_type = words[3] if len(words) == 4 else None
            continue
        if line.startswith("#") or current_type is None:
            continue
        try:
            name, value, labels = parse_line(line)
        except ValueError:
            skipped.append(line)
            continue
        model = labels.get("model_name")
        if not model:
            continue
        metrics = models.setdefault(model, {})
        if current_type != "histogram":
            metrics.setdefault(current_type, {})[name] = {"value": value}
            continue
        base = name.replace("_bucket", "").replace("_sum", "").replace("_count", "")
        entry = histogram_data.setdefault(model, {}).setdefault(base, {"buckets": {}, "sum": 0, "count": 0})
        if name.endswith("_bucket"):
            bound_text = labels.get("le", "+Inf")
            try:
                bound = math.inf if bound_text == "+Inf" else float(bound_text)
            except ValueError:
                skipped.append(line)
                continue
            entry["buckets"][bound] = value
        elif name.endswith("_sum"):
            entry["sum"] = value
        elif name.endswith("_count"):
            entry["count"] = value
            metrics.setdefault("histogram", {}).setdefault(base, None)
            filed.append((model, base))
    for model, base in filed:
        entry = histogram_data[model][base]
        models[model]["histogram"][base] = {
            "buckets": {_bucket_key(bound): count for bound, count in sorted(entry["buckets"].items())},
            "sum": float(entry["sum"]), "count": float(entry["count"])}
    return {"models": {model: {"metrics": metrics} for model, metrics in models.items()}}, skipped
