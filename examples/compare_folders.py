"""Compare the candidate captures against their baselines and write a review page.

    python3 examples/compare_folders.py [OUT]

Each file of examples/captures/candidate is compared with the file of the same
name in examples/captures/baseline. The batch index is OUT/index.html; each
item's report page is OUT/attempts/<id>/section-0/index.html.
"""
import json
import pathlib
import sys

import quorvex._native as native

here = pathlib.Path(__file__).resolve().parent
out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "quorvex-example-out").resolve()
options = {"sections": [{"command": "compare", "args": []}], "concurrency": 2, "timeout_ms": 60000}
rows = native.batch(here / "captures" / "candidate", out, json.dumps(options), here / "captures" / "baseline")
for row in rows:
    sections = ", ".join(f"{s['command']}={s['status']}" for s in row["sections"])
    print(f"{pathlib.Path(row['path']).name}: {row['status']} ({sections})")
print(f"batch index: {out / 'index.html'}")
