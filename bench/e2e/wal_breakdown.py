"""Where a stretch of write-ahead log went: pg_waldump over an LSN range of a running cluster,
summed per relation and per record kind, with the bytes of full-page images apart.

    /usr/bin/python3 bench/e2e/wal_breakdown.py DATA_DIR START_LSN END_LSN [--url DB_URL]

The segments must still be in DATA_DIR/pg_wal (a checkpoint recycles the old ones: take the
range soon after it ends). With --url the relations of that database are named (through
pg_filenode_relation), others stay "db/filenode". Prints one JSON object: the range's bytes,
records and full-page images, the images' share of the bytes, and the relations and record
kinds with the most bytes (a record's bytes count for the relation of its first block; each
image counts for its own block's relation).
"""
import argparse
import json
import re
import subprocess
import sys

PG_WALDUMP = "/usr/lib/postgresql/15/bin/pg_waldump"

# rmgr: Btree       len (rec/tot):     64/    64, tx: 744, lsn: 0/01A2B3C8, prev 0/01A2B390,
#     desc: INSERT_LEAF off 12, blkref #0: rel 1663/5/2608 blk 45 FPW
RECORD = re.compile(r"^rmgr: (\S+)\s+len \(rec/tot\):\s*(\d+)/\s*(\d+),.*?desc: (\S+)(.*)$")
BLOCK = re.compile(r"blkref #\d+: rel (\d+)/(\d+)/(\d+)(?: fork (\w+))? blk \d+( FPW)?")


def lsn_bytes(lsn):
    hi, lo = lsn.split("/")
    return (int(hi, 16) << 32) + int(lo, 16)


def dump(data_dir, start, end):
    """{relation key: [bytes, records, images, image bytes]}, {kind: [bytes, records]}, totals."""
    relations = {}
    kinds = {}
    totals = {"bytes": 0, "records": 0, "images": 0, "image_bytes": 0}
    proc = subprocess.Popen([PG_WALDUMP, "-p", f"{data_dir}/pg_wal", "-s", start, "-e", end],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for line in proc.stdout:
        m = RECORD.match(line)
        if m is None:
            continue
        rmgr, rec, tot, desc, rest = m.group(1), int(m.group(2)), int(m.group(3)), m.group(4), \
            m.group(5)
        image_bytes = tot - rec
        blocks = BLOCK.findall(rest)
        totals["bytes"] += tot
        totals["records"] += 1
        totals["image_bytes"] += image_bytes
        kind = kinds.setdefault(f"{rmgr}/{desc}", [0, 0, 0])
        kind[0] += tot
        kind[1] += 1
        kind[2] += image_bytes
        images = [b for b in blocks if b[4]]
        totals["images"] += len(images)
        if blocks:
            _, db, filenode, fork, _ = blocks[0]
            key = (int(db), int(filenode), fork or "main")
            entry = relations.setdefault(key, [0, 0, 0, 0])
            entry[0] += rec
            entry[1] += 1
        # The images' bytes, shared out evenly among the record's imaged blocks.
        for _, db, filenode, fork, _ in images:
            key = (int(db), int(filenode), fork or "main")
            entry = relations.setdefault(key, [0, 0, 0, 0])
            entry[0] += image_bytes // len(images)
            entry[2] += 1
            entry[3] += image_bytes // len(images)
    proc.wait()
    if proc.returncode != 0 and totals["records"] == 0:
        raise RuntimeError(f"pg_waldump failed: {proc.stderr.read().strip()}")
    return relations, kinds, totals


def names(url, relations):
    """{(db, filenode, fork): name} for the relations of the database behind `url`."""
    import psycopg2
    out = {}
    conn = psycopg2.connect(url)
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT oid FROM pg_database WHERE datname = current_database()")
            (db,), = cur.fetchall()
            for key in relations:
                if key[0] != db:
                    continue
                cur.execute("SELECT pg_filenode_relation(0, %s)::regclass::text", (key[1],))
                (name,), = cur.fetchall()
                if name is not None:
                    out[key] = name
    finally:
        conn.close()
    return out


def breakdown(data_dir, start, end, url=None, top=15):
    relations, kinds, totals = dump(data_dir, start, end)
    named = names(url, relations) if url else {}

    def label(key):
        name = named.get(key, f"{key[0]}/{key[1]}")
        return name if key[2] == "main" else f"{name} ({key[2]})"

    by_relation = sorted(relations.items(), key=lambda kv: kv[1][0], reverse=True)
    by_kind = sorted(kinds.items(), key=lambda kv: kv[1][0], reverse=True)
    total = totals["bytes"] or 1
    return {
        "start": start, "end": end,
        "bytes": totals["bytes"], "records": totals["records"], "images": totals["images"],
        "image_share": round(totals["image_bytes"] / total, 3),
        "relations": [{"relation": label(k), "bytes": v[0], "share": round(v[0] / total, 3),
                       "records": v[1], "images": v[2],
                       "image_share": round(v[3] / v[0], 3) if v[0] else 0}
                      for k, v in by_relation[:top]],
        "kinds": [{"kind": k, "bytes": v[0], "share": round(v[0] / total, 3), "records": v[1],
                   "image_share": round(v[2] / v[0], 3) if v[0] else 0}
                  for k, v in by_kind[:top]],
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("data_dir")
    parser.add_argument("start")
    parser.add_argument("end")
    parser.add_argument("--url", default=None, help="the database whose relations are named")
    parser.add_argument("--top", type=int, default=15)
    args = parser.parse_args()
    print(json.dumps(breakdown(args.data_dir, args.start, args.end, args.url, args.top),
                     indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
