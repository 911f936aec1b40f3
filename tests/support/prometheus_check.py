#!/usr/bin/python3
"""Checks a status in the Prometheus text format against the JSON status of the same state.

Usage: prometheus_check.py PROMETHEUS_FILE JSON_FILE

The text is read with prometheus_client's own parser (a line it cannot read fails the
check). Every number the JSON status gives must be there with the same value, and nothing
else: up from the state, counts and archive numbers as the figures show them, ages from
the times shown (wide margin: the two answers were taken one after the other). Prints
"match" and ends with 0, or prints each difference and ends with 1.
"""
import json
import re
import sys
import time

from prometheus_client.parser import text_string_to_metric_families

AGE_MARGIN = 120


def status_time(text):
    if not re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", text or ""):
        return None
    return time.mktime(time.strptime(text, "%Y-%m-%d %H:%M:%S"))


def number(text):
    return int(text) if re.fullmatch(r"\d+", text or "") else None


def after_at(text):
    parts = (text or "").split(" at ", 1)
    return parts if len(parts) == 2 else (None, None)


def expected(status, now):
    """{(metric, service): (value, is_age)} from the JSON status."""
    out = {}
    for s in status["services"]:
        name = s["name"]

        def put(metric, value, is_age=False):
            if value is not None:
                out[(metric, name)] = (value, is_age)

        def age(text):
            when = status_time(text)
            return None if when is None else max(0, now - when)

        put("kevrin_service_up", 1 if s["state"] == "Running" else 0)
        put("kevrin_last_tick_age_seconds", age(s["last_tick"]), True)
        put("kevrin_last_error_age_seconds",
            age(s["last_error"]["time"]) if s["last_error"] else None, True)
        f = s["figures"]
        put("kevrin_sync_pending_requests", number(f.get("pending requests")))
        put("kevrin_sync_last_exchange_age_seconds", age(f.get("last exchange")), True)
        archive, made = after_at(f.get("last archive"))
        put("kevrin_generator_last_archive_number", number(archive))
        put("kevrin_generator_last_archive_age_seconds", age(made), True)
        put("kevrin_sender_archives_waiting", number(f.get("archives waiting")))
        put("kevrin_sender_last_upload_age_seconds", age(after_at(f.get("last upload"))[1]), True)
        put("kevrin_archive_folder_bytes", number(f.get("archive folder bytes")))
        put("kevrin_free_bytes", number(f.get("free bytes")))
    return out


def main():
    text = open(sys.argv[1], encoding="utf-8").read()
    status = json.load(open(sys.argv[2], encoding="utf-8"))
    want = expected(status, time.time())
    got = {}
    problems = []
    for family in text_string_to_metric_families(text):
        if family.type != "gauge" or not family.documentation:
            problems.append("%s: type %s, help %r" % (family.name, family.type,
                                                      family.documentation))
        for sample in family.samples:
            key = (sample.name, sample.labels.get("service"))
            if key in got:
                problems.append("twice: %s" % (key,))
            got[key] = sample.value
    for key in sorted(set(want) | set(got)):
        if key not in got:
            problems.append("missing: %s %s" % key)
        elif key not in want:
            problems.append("not in the JSON status: %s %s = %s" % (key + (got[key],)))
        else:
            value, is_age = want[key]
            if (abs(got[key] - value) > AGE_MARGIN) if is_age else got[key] != value:
                problems.append("%s %s: %s, the JSON status says %s" % (key + (got[key], value)))
    print("\n".join(problems) if problems else "match (%d numbers)" % len(got))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
