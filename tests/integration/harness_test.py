"""The harness's own protocol: events, notifications, logs and the end of input."""

import os
import re
import unittest

from harness import Harness

LOG_LINE = re.compile(r"^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[[^\]]+\]\[(INFO|WARN|ERROR)\] ")


class HarnessTest(unittest.TestCase):
    def setUp(self):
        self.h = Harness("--probe-commands")
        self.addCleanup(self.h.cleanup)

    def test_notifications_are_recorded_as_lines(self):
        self.assertTrue(self.h.call("probe_notify", {"title": "备份失败", "body": "磁盘已满"})["ok"])
        self.assertEqual(self.h.next_line(),
                         {"notification": {"title": "备份失败", "body": "磁盘已满"}})

    def test_end_of_input_stops_running_tasks_and_exits_cleanly(self):
        self.assertTrue(self.h.call("probe_task")["ok"])
        self.assertEqual(self.h.wait_event("probe-task-started"), {})
        self.assertEqual(self.h.close(), 0)
        self.assertIn({"event": "probe-task-stopped", "payload": {}}, self.h.lines)

    def test_malformed_requests_get_an_answer_and_the_harness_goes_on(self):
        self.h.process.stdin.write(b"{not json\n")
        self.h.process.stdin.flush()
        self.assertEqual(self.h.reply(None)["ok"], False)
        self.assertTrue(self.h.call("probe_inline")["ok"])

    def test_requests_nested_too_deep_are_refused_and_the_harness_goes_on(self):
        depth = 100000
        deep_args = ('{"id": 1, "cmd": "probe_inline", "args": '
                     + '{"a":' * depth + "0" + "}" * depth + "}")
        for line in (deep_args, "[" * depth + "]" * depth, "[" * depth):
            self.h.process.stdin.write(line.encode() + b"\n")
            self.h.process.stdin.flush()
            reply = self.h.reply(None)
            self.assertEqual(reply["ok"], False)
            self.assertIn("JSON nested deeper than 256 levels", reply["error"])
        self.assertTrue(self.h.call("probe_inline")["ok"])

    def test_errors_repeat_only_the_start_of_a_huge_input(self):
        name = "x" * (10 * 1024 * 1024)
        reply = self.h.call(name)
        self.assertEqual(reply["ok"], False)
        self.assertEqual(reply["error"], "Command " + "x" * 256 + "…(10485760 bytes) not found")
        unclosed = '{"id": 1, "cmd": "' + name
        self.h.process.stdin.write(unclosed.encode() + b"\n")
        self.h.process.stdin.flush()
        reply = self.h.reply(None)
        self.assertEqual(reply["ok"], False)
        self.assertLess(len(reply["error"]), 1024)

    def test_logs_go_to_stderr_and_the_log_file_never_to_stdout(self):
        self.h.call("probe_command_error", {})  # a failed command leaves stdout clean
        self.assertEqual(self.h.close(), 0)
        for line in self.h.lines:
            self.assertTrue("id" in line or "event" in line or "notification" in line, line)
        log_file = os.path.join(self.h.data_home, "com.veltrin.app", "logs", "Veltrin.log")
        self.assertTrue(os.path.exists(log_file))
        for text in (self.h.stderr(), open(log_file, encoding="utf-8").read()):
            for line in text.splitlines():
                self.assertRegex(line, LOG_LINE)


if __name__ == "__main__":
    unittest.main()
