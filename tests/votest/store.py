"""Store files as the store library keeps them (one SQLite file a store:
table rec(id, body) of flattened messages, table meta), for tests that
look at a daemon's records or lay some down before it starts."""

import os
import sqlite3

from votest.wire import flatten, unflatten

_SCHEMA = ("CREATE TABLE IF NOT EXISTS rec(id INTEGER PRIMARY KEY, body BLOB NOT NULL);"
           "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v);"
           "INSERT OR IGNORE INTO meta VALUES('format', 1);")


def store_records(path):
    """{id: flattened body} of a store file (a path on this machine); {}
    when there is none."""
    if not os.path.exists(path):
        return {}
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        return {i: bytes(b) for i, b in db.execute("SELECT id, body FROM rec ORDER BY id")}
    finally:
        db.close()


def read_store_record(path, rid=0):
    """One record, unflattened (None when absent)."""
    body = store_records(path).get(rid)
    return unflatten(body) if body is not None else None


def write_store_records(path, recs, mode=0o755):
    """Writes {id: Msg} into a store file, making the file and its folders
    as needed."""
    os.makedirs(os.path.dirname(path), mode=mode, exist_ok=True)
    db = sqlite3.connect(path)
    try:
        db.executescript(_SCHEMA)
        for rid, msg in recs.items():
            db.execute("INSERT OR REPLACE INTO rec VALUES(?, ?)", (rid, flatten(msg)))
        db.commit()
    finally:
        db.close()


def write_store_record(path, msg, rid=0, mode=0o755):
    """Writes one record (a Msg) into a store file, making the file and its
    folders as needed."""
    write_store_records(path, {rid: msg}, mode)
