"""What examples/compare_folders.py does around its library calls: it checks the
capture folders and the run configuration before the batch, escapes names so
that one capture is one line, explains a receipt that holds no verdict, keeps
only the warnings that are true for the whole run, and maps every way of
ending to one stderr line and an exit status.

Before the batch the run configuration is read once: a file that cannot be
read, is no TOML or names an unknown top-level key stops the example (the
values are checked by quorvex when the batch loads the file; an error it
gives every capture alike stops the example too, see config_failure).
"""
import contextlib
import difflib
import json
import os
import pathlib
import re
import stat
import sys
import tempfile

try:
    import quorvex._native as native
except ImportError as error:
    print(f"compare_folders: quorvex cannot be imported ({error}); bash scripts/quickstart.sh installs it into .venv/",
          file=sys.stderr)
    sys.exit(2)

META_NAME = "quorvex-meta.json"  # the run configuration's default meta_name
# Files beside the captures that quorvex reads as their companions, not as captures:
# the capture evidence records and the object and material ID images and legends.
COMPANION_ENDINGS = ("cost-card.json", ".object-id.png", ".object-id.exr", ".object-id.json",
                     ".material-id.png", ".material-id.exr", ".material-id.json")
CONFIG_LIMIT = 1 << 20  # bytes; a run configuration is a few lines
REASON_LIMIT = 400  # characters of a reason shown on a capture's line
# The top-level keys of a run configuration file.
CONFIG_KEYS = frozenset("""
    require_valid_arms allow_unreached arm_ignore fingerprint_map max_record_bytes temporal_tiles layers
    render_evidence spatial intended_variables arm_variables required_effect capture brand changes
    symlink_targets fs_timeout_ms threshold metric fail_on_new ppd meta_name perf_name gpu_clock_map
    perf_noise perf_noise_file perf_noise_k perf_resolution_ms perf_resolution_ticks perf_min_delta_ms
    perf_min_delta_pct require_matching_meta hotspot_threshold hotspots hotspot_min_share hotspot_fail
    hotspot_local_max hotspot_local_min_pixels allow_empty fail_on_nonfinite ignore override buffer region
    mask mask_mode hdr diagnostics decisions""".split())
# The keys of the configuration's tables ([name]) and arrays of tables ([[name]]).
CONFIG_TABLES = {
    "brand": ("[brand]", "profiles swatches cvd"),
    "buffer": ("[[buffer]]", "capture_layers glob kind encoding scale metric threshold"),
    "capture": ("[capture]", "required_keys"),
    "changes": ("[[changes]]", "key reason before after"),
    "diagnostics": ("[diagnostics]", "enabled shift_detection shift_min_px shift_min_confidence noise_max_flip "
                                     "explained_min partial_min perf_keys"),
    "hdr": ("[hdr]", "tonemapper start_exposure stop_exposure num_exposures"),
    "layers": ("[layers]", "dump manifest scope attribution"),
    "mask": ("[[mask]]", "glob rect image"),
    "override": ("[[override]]", "glob threshold metric"),
    "region": ("[[region]]", "name glob rect threshold metric"),
    "render_evidence": ("[render_evidence]", "require_scope top threshold export_maps noise_from"),
    "required_effect": ("[[required_effect]]", "name glob selection min_pixels min_fraction sides"),
    "spatial": ("[spatial]", "version scales tile_size ssimulacra2 coarse_mad_max coarse_flip_ratio_max "
                             "absolute_shift relative_shift luminance_floor ci_z min_cluster_tiles sparse_tiles "
                             "shifted_share_max detail_ratio_tolerance gap_shift background decide gallery_top"),
    "temporal_tiles": ("[temporal_tiles]", "fixed_camera tile_size fps variance_increase energy_increase "
                                           "increase_ratio motion_max_px motion_confidence"),
}
# Names the library's messages give to the kind of an error; the reason is what follows.
INVALID_KIND = "invalid configuration: "
UNMATCHED = re.compile(r'^quorvex: warning: (region|mask) glob (".*") matches no image in this run$')


class Unusable(Exception):
    """Nothing can be compared: the one line to print, naming the file or folder and what to do."""


# ---- names and reasons as one line ------------------------------------------

def shown(text):
    """A name or path as one printable line: control characters, backslashes and non-UTF-8 bytes escaped."""
    raw = os.fsencode(text) if isinstance(text, (str, os.PathLike)) else text
    out = []
    for char in raw.decode("utf-8", errors="surrogateescape"):
        code = ord(char)
        if 0xDC80 <= code <= 0xDCFF:  # a byte that is not UTF-8
            out.append(f"\\x{code - 0xDC00:02x}")
        elif char == "\\":
            out.append("\\\\")
        elif char in "\n\r\t":
            out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t"}[char])
        elif code < 0x20 or 0x7F <= code <= 0x9F or code in (0x2028, 0x2029):
            out.append(f"\\x{code:02x}" if code <= 0xFF else f"\\u{code:04x}")
        else:
            out.append(char)
    return "".join(out)


def one_line(reason):
    """A receipt's reason on one line: its first line, at most REASON_LIMIT characters."""
    lines = [line.strip() for line in str(reason).splitlines() if line.strip()]
    if not lines:
        return "no reason given"
    text = shown(lines[0])
    if len(lines) > 1 or len(text) > REASON_LIMIT:
        text = text[:REASON_LIMIT].rstrip() + " ..."
    return text


def is_utf8(path):
    """True when the path's bytes are UTF-8, which quorvex needs of a name."""
    try:
        os.fsencode(path).decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


# ---- the capture folders ------------------------------------------------------

def is_companion(name, meta_name):
    """True for a file quorvex reads beside a capture (sidecar, ID image), not as one."""
    lowered = name.lower()
    return name.endswith(meta_name) or any(lowered.endswith(ending) for ending in COMPANION_ENDINGS)


def entries(folder, meta_name):
    """{name: kind} of what a folder holds besides the companions; kind is "folder" or "file"."""
    found = {}
    with os.scandir(folder) as listing:
        for item in listing:
            if is_companion(item.name, meta_name):
                continue
            try:
                found[item.name] = "folder" if item.is_dir(follow_symlinks=False) else "file"
            except OSError:
                found[item.name] = "file"  # quorvex says what is wrong with it
    return found


def check_folders(candidates, baselines, meta_name):
    """({name: kind} of the candidate folder, of the baseline folder); Unusable when a folder cannot be used."""
    for role, folder in (("candidate", candidates), ("baseline", baselines)):
        if not folder.is_dir():
            why = "is not a folder" if folder.exists() else "does not exist"
            raise Unusable(f"the {role} folder {shown(folder)} {why}; it holds the {role} captures")
        if not is_utf8(folder):
            raise Unusable(f"the {role} folder {shown(folder)} has a name that is not UTF-8, which quorvex "
                           "cannot take; rename it")
    found = []
    for role, folder in (("candidate", candidates), ("baseline", baselines)):
        try:
            found.append(entries(folder, meta_name))
        except OSError as error:
            raise Unusable(f"the {role} folder {shown(folder)} cannot be read: {error.strerror}") from None
    if not found[0]:
        raise Unusable(f"the candidate folder {shown(candidates)} holds no capture; put the images to compare there")
    return found


def plan(candidates, baselines, document):
    """({name: (word, detail)} decided without quorvex, [names to compare]): every name of either folder."""
    meta_name = (document or {}).get("meta_name")
    found_candidates, found_baselines = check_folders(
        candidates, baselines, meta_name if isinstance(meta_name, str) and meta_name else META_NAME)
    decided, compared = {}, []
    for name in sorted(set(found_candidates) | set(found_baselines), key=os.fsencode):
        kind = found_candidates.get(name)
        if kind is None:
            decided[name] = ("missing capture", "the baseline folder has it, the candidate folder does not")
        elif kind == "folder" or found_baselines.get(name) == "folder":
            decided[name] = ("error", "a folder, not a capture: only the files directly in "
                                      f"{shown(candidates)} are compared")
        elif not is_utf8(name):
            decided[name] = ("error", "its name is not UTF-8, which quorvex cannot take; rename it")
        else:
            compared.append(name)  # without a baseline too: its receipt says whether it is an image
    return decided, compared


# ---- the run configuration ----------------------------------------------------

def read_config(config):
    """The run configuration's text, read once (a regular file, bounded); Unusable with the file and its error."""
    try:
        fd = os.open(config, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError as error:
        raise Unusable(f"the run configuration {shown(config)} cannot be read: {error.strerror}") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Unusable(f"the run configuration {shown(config)} is not a regular file")
        chunks, size = [], 0
        while size <= CONFIG_LIMIT and (chunk := os.read(fd, CONFIG_LIMIT + 1 - size)):
            chunks.append(chunk)
            size += len(chunk)
        data = b"".join(chunks)
    except OSError as error:
        raise Unusable(f"the run configuration {shown(config)} cannot be read: {error.strerror}") from None
    finally:
        os.close(fd)
    if len(data) > CONFIG_LIMIT:
        raise Unusable(f"the run configuration {shown(config)} is larger than {CONFIG_LIMIT} bytes")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Unusable(f"the run configuration {shown(config)} is not UTF-8 text (byte {error.start})") from None


def key_hint(key):
    """What to say about an unknown top-level key: the table it belongs in, or the key it is close to."""
    homes = [header for table, (header, keys) in CONFIG_TABLES.items() if key in keys.split()]
    if homes:
        return f"; it belongs in {' or '.join(homes)}"
    for table in sorted(CONFIG_TABLES, key=len, reverse=True):
        header, keys = CONFIG_TABLES[table]
        rest = key[len(table) + 1:]
        if key[:len(table)] == table and key[len(table):len(table) + 1] in "_-." and rest in keys.split():
            return f"; did you mean {rest} in {header}?"
    close = difflib.get_close_matches(key, sorted(CONFIG_KEYS), n=1)
    if close:
        return f"; did you mean {close[0]}?"
    nested = {f"{inner} in {header}": inner for header, keys in CONFIG_TABLES.values() for inner in keys.split()}
    close = difflib.get_close_matches(key, sorted(set(nested.values())), n=1)
    if close:
        return "; did you mean " + " or ".join(where for where, inner in nested.items() if inner == close[0]) + "?"
    return ""


def check_config(config):
    """The run configuration as read (its TOML syntax and top-level keys checked), or None without tomllib (3.10)."""
    text = read_config(config).removeprefix("\ufeff")  # a leading byte-order mark, skipped as quorvex does
    try:
        import tomllib
    except ModuleNotFoundError:  # Python 3.10: the batch's own check alone
        return None
    try:
        document = tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise Unusable(f"the run configuration {shown(config)} is not valid TOML: {error}") from None
    for key in document:
        if key not in CONFIG_KEYS:
            raise Unusable(f"the run configuration {shown(config)} has an unknown key {json.dumps(key)}"
                           f"{key_hint(key)}")
    return document


# ---- the output folder and the batch ------------------------------------------

def new_run_folder(out):
    """OUT/run-N with the next free N, made here and empty: a batch into it reports only this run."""
    if not is_utf8(out):
        raise Unusable(f"the output folder {shown(out)} has a name that is not UTF-8, which quorvex cannot take; "
                       "name another folder")
    if out.exists() and not out.is_dir():
        raise Unusable(f"the output folder {shown(out)} is a file, not a folder; name another folder")
    try:
        out.mkdir(parents=True, exist_ok=True)
        taken = [int(p.name[4:]) for p in out.iterdir() if p.name.startswith("run-") and p.name[4:].isdigit()]
    except OSError as error:
        raise Unusable(f"the output folder {shown(out)} cannot be made or read ({error.strerror}); "
                       "name a folder you can write to") from None
    n = max(taken, default=0)
    while True:
        n += 1
        run = out / f"run-{n}"
        try:
            run.mkdir()
            return run
        except FileExistsError:
            continue
        except OSError as error:
            raise Unusable(f"the output folder {shown(run)} cannot be made ({error.strerror}); "
                           "name a folder you can write to") from None


@contextlib.contextmanager
def intake_file(inputs):
    """A batch intake file of these inputs, for the time of the batch."""
    with tempfile.TemporaryDirectory() as tmp:
        intake = pathlib.Path(tmp) / "inputs.json"
        intake.write_text(json.dumps({"schema": "quorvex-batch-input.v1", "inputs": inputs}), encoding="utf-8")
        yield intake


@contextlib.contextmanager
def batch_errors(run):
    """A failed batch as Unusable naming its folder; the run folder is removed when the batch left it empty."""
    try:
        yield
    except native.QuorvexError as error:
        with contextlib.suppress(OSError):
            run.rmdir()
        raise Unusable(f"the batch into {shown(run)} failed: {one_line(error)}; name another output folder") from None
    except BaseException:
        with contextlib.suppress(OSError):
            run.rmdir()
        raise


@contextlib.contextmanager
def stderr_held():
    """Holds back what quorvex writes to stderr meanwhile; yields the list that gets its lines."""
    held = []
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as file:
        os.dup2(file.fileno(), 2)
        try:
            yield held
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            file.seek(0)
            held.extend(line for line in file.read().decode("utf-8", errors="replace").splitlines() if line)


def true_for_the_run(held, receipts, document):
    """The held-back warnings that hold for the whole run, each once."""
    # Each capture is a compare run of its own, and a run warns of a region or mask glob that matches none of
    # its images: the warning holds for the whole run only when every capture's run gave it (a capture whose
    # run stopped before it was measured may match it: then it is not given). The warning that a run
    # compared nothing repeats the capture's own line.
    ran = sum(1 for receipt in receipts if receipt.get("sections"))
    kept = []
    for line in held:
        if line.startswith("quorvex: warning: nothing compared:") or line in kept:
            continue
        unmatched = UNMATCHED.match(line)
        if unmatched and held.count(line) < rules_with_glob(document, *unmatched.groups()) * ran:
            continue  # some capture's run matched it
        kept.append(line)
    return kept


def rules_with_glob(document, kind, quoted):
    """How many [[region]] or [[mask]] rules of the configuration have this glob (at least 1)."""
    try:
        pattern = json.loads(quoted)
    except ValueError:
        return 1
    rules = (document or {}).get(kind)
    rules = rules if isinstance(rules, list) else []
    return max(1, sum(1 for rule in rules if isinstance(rule, dict) and rule.get("glob") == pattern))


# ---- receipts without a verdict -------------------------------------------------

def failure_of(receipt):
    """The error that kept a compared capture from a verdict, or None (a verdict, or no compare section)."""
    sections = receipt.get("sections") or []
    if not sections:
        return None
    result = sections[0].get("result")
    if not isinstance(result, dict):
        return sections[0].get("error") or f"compare {sections[0].get('status')}"
    found = result.get("entries") or []
    if found and found[0].get("status") == "error":
        return found[0].get("error") or "error"
    return None


def describe_mask(mask):
    """A [[mask]] rule as the configuration writes it."""
    parts = [f"{key} = {json.dumps(mask[key])}" for key in ("glob", "rect", "image") if key in mask]
    return "[[mask]] " + ", ".join(parts)


def mask_at_fault(error, document, config):
    """The masks that an error of every capture blames, described; None when it is no mask's error."""
    masks = (document or {}).get("mask")
    masks = [m for m in masks if isinstance(m, dict)] if isinstance(masks, list) else []
    if document is None and "mask" in error:
        return []  # no TOML reader here: the file alone is named
    if not masks:
        return None
    named = [m for m in masks if isinstance(m.get("image"), str) and m["image"]
             and (shown(config.parent / m["image"]) in error or json.dumps(m["image"]) in error)]
    if named:
        return [describe_mask(m) for m in named]
    # The file's own refusals name it and the key: that line says it all.
    return [describe_mask(m) for m in masks] if "mask" in error and shown(config) not in error else None


def config_failure(receipts, config, document, baselines):
    """Unusable when one error of the run configuration (the file, a feature, a mask) failed every capture."""
    errors = set()
    for receipt in receipts:
        if not receipt.get("sections") or not (baselines / pathlib.Path(receipt["path"]).name).exists():
            continue  # not compared: the input itself could not be read, or it has no baseline
        error = failure_of(receipt)
        if error is None:
            return
        errors.add(one_line(error))
    if len(errors) != 1:
        return
    error = errors.pop()
    masks = mask_at_fault(error, document, config)
    if masks is None and shown(config) in error:
        failure = error
    elif masks is None and error.startswith("feature_unavailable"):
        failure = f"{error} (run configuration {shown(config)})"
    elif masks is None:
        return
    else:
        which = f" ({'; '.join(masks)})" if masks else ""
        failure = f"the run configuration {shown(config)} has a mask that cannot be used{which}: {error}"
    raise Unusable(f"nothing was compared: {failure}")


def section_folder(receipt, run):
    """The folder of the receipt's compare section in the run folder, or None."""
    return run / pathlib.Path(receipt["thumbnail"]).parent / "section-0" if receipt.get("thumbnail") else None


def review_page(receipt, run):
    """The review page of the receipt's compare section, or None."""
    folder = section_folder(receipt, run)
    return folder / "index.html" if folder is not None and (folder / "index.html").is_file() else None


def no_verdict(receipt):
    """Why a receipt holds no report entry (the input, the baseline or the section), or None when it holds one."""
    sections = receipt.get("sections") or []
    if not sections:
        why = (receipt.get("probe") or {}).get("error") or receipt.get("error")
        status = f"input {receipt['status']}"
        # A kind the library gives every refusal; here it is the input's, not the configuration's.
        return f"{status}: {one_line(why.removeprefix(INVALID_KIND))}" if why else status
    section = sections[0]
    result = section.get("result")
    if isinstance(result, dict) and result.get("entries"):
        return None
    reference = receipt.get("reference")
    if reference and not os.path.lexists(reference):
        return f"no baseline: {shown(reference)} does not exist; add it to compare this capture"
    error = one_line(section.get("error") or f"compare {section.get('status')}")
    if reference and receipt.get("reference_sha256") is None:
        error = error.removeprefix(INVALID_KIND)  # the baseline's refusal, not the configuration's
        error += f"; baseline {shown(reference)} cannot be read"
    return error


def entry_error(entry, receipt, run):
    """The error of an entry that could not be measured, its paths as the example named the folders."""
    reason = one_line(entry.get("error") or entry.get("status"))
    # A report writes the inputs' paths in its messages relative to its own folder, which lies deep in OUT.
    section = section_folder(receipt, run)
    for path in (receipt.get("path"), receipt.get("reference")):
        if not path or section is None:
            continue
        folder = os.path.dirname(path)
        relative = os.path.relpath(os.path.realpath(folder), os.path.realpath(section))
        if relative.startswith(".."):
            reason = reason.replace(shown(relative) + "/", shown(folder) + "/")
    return reason


# ---- ending -------------------------------------------------------------------

def cli(main, argv):
    """main(argv) with every way of ending mapped to its exit status and one stderr line."""
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(AttributeError, ValueError):
            stream.reconfigure(errors="backslashreplace")
    try:
        return main(argv)
    except Unusable as error:
        print(f"compare_folders: {error}", file=sys.stderr)
    except KeyboardInterrupt:
        print("compare_folders: interrupted; nothing more was compared", file=sys.stderr)
        return 130
    except Exception as error:  # the run itself failed: no verdict to give
        print(f"compare_folders: the comparison could not be run: {one_line(error)}", file=sys.stderr)
    return 2
