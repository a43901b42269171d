"""Statements a test runs on its database through the `db` fixture's connection."""


def query(db, sql, *args):
    """The rows of `sql` with `args` bound, or None for a statement that returns none."""
    with db.cursor() as cur:
        cur.execute(sql, args)
        return cur.fetchall() if cur.description else None
