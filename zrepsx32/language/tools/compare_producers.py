#!/usr/bin/python3
"""Runs evaluator_probe over the producer corpus and compares what the
evaluator handed on, converted by the corpus's own oracle code, with the
corpus's expected rows. Prints one line a failing file and a table by producer.

Usage: compare_producers.py PROBE [PRODUCER...]
       compare_producers.py PROBE --files FILE...   (any files, Ghostscript as the oracle)
"""
import os
import subprocess
import sys
from collections import defaultdict

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "..", "..", "tests", "producers")
sys.path.insert(0, CORPUS)
import expected  # noqa: E402


def parse(text):
    results = {}
    for block in text.split("%%FILE ")[1:]:
        name, _, rest = block.partition("\n")
        lines = rest.split("\n")
        result = int(lines[0].split()[1])
        why = lines[1][4:] if len(lines) > 1 and lines[1].startswith("why") else ""
        d = None
        start = rest.find("%%ZCAP begin\n")
        if start >= 0:
            d = {"planes": {}, "short": {}, "sourcekinds": []}
            for line in rest[start:rest.find("%%ZCAP end")].splitlines()[1:]:
                key, _, value = line.partition(" ")
                if key == "plane":
                    index, _, data = value.partition(" ")
                    d["planes"][int(index)] = bytes.fromhex(data.strip())
                elif key == "short":
                    index, _, got = value.partition(" ")
                    d["short"][int(index)] = int(got)
                else:
                    d[key] = value.strip()
        results[name] = (result, d, why)
    return results


def compare_files(probe, files):
    done = subprocess.run([probe] + files, stdout=subprocess.PIPE, timeout=600)
    results = parse(done.stdout.decode("latin-1"))
    good = 0
    for path in files:
        result, d, explained = results.get(path, (None, None, ""))
        try:
            want = expected.expected_image(expected.run_capture(os.path.abspath(path)))
        except expected.Verdict as verdict:
            print("SKIP %s: oracle says %s (evaluator: %s %s)" % (path, verdict, result, explained))
            continue
        if result != 1 or d is None:
            print("FAIL %s: result %s (%s)" % (path, result, explained))
            continue
        try:
            got = expected.expected_image(d)
        except expected.Verdict as verdict:
            print("FAIL %s: verdict %s" % (path, verdict))
            continue
        if got != want:
            print("FAIL %s: samples differ" % path)
            continue
        good += 1
        print("ok   %s" % path)
    print("%d of %d files load exactly" % (good, len(files)))


def main(argv):
    probe = argv[1]
    if len(argv) > 2 and argv[2] == "--files":
        return compare_files(probe, argv[3:])
    only = set(argv[2:])
    rows = [r for r in expected.read_manifest() if not only or r["producer"] in only]
    rows = [r for r in rows if r["expected"].startswith("expected/")]
    files = [os.path.join(CORPUS, r["file"]) for r in rows]
    results = {}
    for at in range(0, len(files), 50):
        done = subprocess.run([probe] + files[at:at + 50], stdout=subprocess.PIPE, timeout=600)
        results.update(parse(done.stdout.decode("latin-1")))
    tally = defaultdict(lambda: [0, 0])
    for row in rows:
        path = os.path.join(CORPUS, row["file"])
        result, d, explained = results.get(path, (None, None, ""))
        tally[row["producer"]][1] += 1
        why = None
        if result != 1 or d is None:
            why = "result %s (%s)" % (result, explained)
        else:
            try:
                image = expected.pnm_bytes(*expected.expected_image(d))
            except expected.Verdict as verdict:
                image, why = None, "verdict %s" % verdict
            if image is not None:
                with open(os.path.join(CORPUS, row["expected"]), "rb") as stored:
                    want = stored.read()
                tolerance = int(row["tolerance"] or 0)
                if len(want) != len(image):
                    why = "size differs"
                elif tolerance == 0 and want != image:
                    why = "samples differ"
                elif tolerance and max(abs(a - b) for a, b in zip(want, image)) > tolerance:
                    why = "samples differ beyond tolerance"
                else:
                    bottom = expected.bottom_up(d)
                    if str(int(bottom)) != row["bottom_up"]:
                        why = "bottom-up differs"
        if why is None:
            tally[row["producer"]][0] += 1
        else:
            print("FAIL %s: %s" % (row["file"], why))
    total = [0, 0]
    for producer in sorted(tally):
        good, count = tally[producer]
        total[0] += good
        total[1] += count
        print("%-16s %4d / %4d  %5.1f%%" % (producer, good, count, 100.0 * good / count))
    print("%-16s %4d / %4d  %5.1f%%" % ("all", total[0], total[1], 100.0 * total[0] / max(1, total[1])))
    equal = sum(tally[p][0] / tally[p][1] for p in tally) / max(1, len(tally))
    print("producers weighted equally: %.1f%%" % (100 * equal))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
