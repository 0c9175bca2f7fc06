"""The file-backup schedule commands and the scheduler's trigger."""

import re
import unittest

from harness import Harness

DEFAULT = ('{"sourceFolders":[],"scheduleEnabled":false,"scheduleFreq":"daily",'
           '"scheduleHour":0,"scheduleMinute":0,"intervalMinutes":60}')
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d$")


def schedule(**changes):
    value = {"sourceFolders": ["/data/docs"], "scheduleEnabled": True, "scheduleFreq": "daily",
             "scheduleHour": 9, "scheduleMinute": 0, "intervalMinutes": 60}
    value.update(changes)
    return value


class ScheduleCommandsTest(unittest.TestCase):
    def setUp(self):
        self.h = Harness()
        self.addCleanup(self.h.cleanup)

    def test_default_schedule_and_clamped_updates(self):
        self.assertEqual(self.h.call("get_backup_schedule")["value"], DEFAULT)
        cases = [
            (schedule(scheduleFreq="Weekly"), '"scheduleFreq":"daily"'),
            (schedule(scheduleFreq="monthly", scheduleHour=30, scheduleMinute=99),
             '"scheduleHour":23,"scheduleMinute":59'),
            (schedule(scheduleFreq="interval", intervalMinutes=0), '"intervalMinutes":1'),
            (schedule(intervalMinutes=5000), '"intervalMinutes":1440'),
            (list(schedule(scheduleFreq="weekly").values()), '"scheduleFreq":"weekly"'),
        ]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(self.h.call("update_backup_schedule", {"input": value}),
                                 {"id": self.h._next_id, "ok": True, "value": None})
                self.assertIn(expected, self.h.call("get_backup_schedule")["value"])

    def test_unreadable_input_is_refused_by_the_frame(self):
        frame = "invalid args `input` for command `update_backup_schedule`: "
        missing = schedule()
        del missing["intervalMinutes"]
        cases = [
            (missing, "missing field `intervalMinutes`"),
            (list(schedule().values())[:5],
             "invalid length 5, expected struct UpdateScheduleInput with 6 elements"),
            (list(schedule().values()) + [1], "invalid length 7, expected fewer elements in array"),
            (schedule(scheduleHour=-1), "invalid value: integer `-1`, expected u32"),
            (schedule(scheduleMinute=1.5), "invalid type: floating point `1.5`, expected u32"),
        ]
        for value, reason in cases:
            with self.subTest(reason=reason):
                self.assertEqual(self.h.call("update_backup_schedule", {"input": value})["error"],
                                 frame + reason)
        self.assertEqual(self.h.call("get_backup_schedule")["value"], DEFAULT)


class SchedulerTriggerTest(unittest.TestCase):
    def test_an_interval_schedule_fires_and_a_disabled_one_does_not(self):
        enabled, disabled = Harness(), Harness()
        self.addCleanup(enabled.cleanup)
        self.addCleanup(disabled.cleanup)
        one_minute = schedule(scheduleFreq="interval", intervalMinutes=1)
        self.assertTrue(enabled.call("update_backup_schedule", {"input": one_minute})["ok"])
        self.assertTrue(disabled.call("update_backup_schedule",
                                      {"input": {**one_minute, "scheduleEnabled": False}})["ok"])
        payload = enabled.wait_event("scheduled-backup-trigger", timeout=180)
        self.assertEqual(list(payload), ["sourceFolders", "triggeredAt"])
        self.assertEqual(payload["sourceFolders"], ["/data/docs"])
        self.assertRegex(payload["triggeredAt"], RFC3339)
        self.assertEqual(disabled.close(), 0)
        self.assertFalse([line for line in disabled.lines if "event" in line])


if __name__ == "__main__":
    unittest.main()
