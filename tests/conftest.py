"""Shared pytest fixtures: a fresh PostgreSQL database per test, a connection to it, and the
build directory.

The throwaway cluster is started by scripts/test, which exports TRELVON_TEST_PG_URL (admin
URL without a database), TRELVON_TEST_PG_TEMPLATE (the migrated template) and
TRELVON_BUILD_DIR.
"""
import os
import secrets
import time

import psycopg2
import pytest


def _admin_connect():
    base = os.environ.get("TRELVON_TEST_PG_URL")
    if not base:
        pytest.fail("TRELVON_TEST_PG_URL is not set: run tests through scripts/test")
    conn = psycopg2.connect(base + "/postgres")
    conn.autocommit = True
    return conn, base


@pytest.fixture
def database_url():
    """URL of a database of this test's own, cloned from the template and dropped after."""
    conn, base = _admin_connect()
    name = "t_" + secrets.token_hex(8)
    template = os.environ["TRELVON_TEST_PG_TEMPLATE"]
    for attempt in range(50):
        try:
            with conn.cursor() as cur:
                cur.execute(f'CREATE DATABASE "{name}" TEMPLATE "{template}"')
            break
        except psycopg2.errors.ObjectInUse:
            if attempt == 49:
                raise
            time.sleep(0.05)
    try:
        yield f"{base}/{name}"
    finally:
        with conn.cursor() as cur:
            cur.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        conn.close()


@pytest.fixture
def db(database_url):
    """An autocommit connection to this test's database."""
    conn = psycopg2.connect(database_url)
    conn.autocommit = True
    yield conn
    conn.close()


@pytest.fixture
def build_dir():
    path = os.environ.get("TRELVON_BUILD_DIR")
    if not path:
        pytest.fail("TRELVON_BUILD_DIR is not set: run tests through scripts/test")
    return path
