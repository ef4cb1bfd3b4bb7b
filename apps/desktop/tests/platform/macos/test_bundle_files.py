#!/usr/bin/env python3
"""Orvanta.app's files as the build makes them: the configured Info.plist, the agent's entitlements, the helper's
launchd job where bundle.cmake puts it, and scripts/macos/package refusing to run without its values.

  test_bundle_files.py ROOT CONFIGURED_INFO_PLIST VERSION
"""
import os
import pathlib
import plistlib
import platform
import re
import subprocess
import sys
import unittest

ROOT = pathlib.Path(sys.argv[1])
INFO_PLIST = pathlib.Path(sys.argv[2])
VERSION = sys.argv[3]
PACKAGING = ROOT / "apps/desktop/packaging/macos"


class BundleFiles(unittest.TestCase):
    def test_info_plist_makes_a_menu_bar_agent_of_the_bundle(self):
        text = INFO_PLIST.read_text()
        self.assertIsNone(re.search(r"@\w+@", text), "left unconfigured")
        info = plistlib.loads(INFO_PLIST.read_bytes())
        expected = {
            "CFBundleIdentifier": "com.orvanta.desktop",
            "CFBundleExecutable": "orvanta-desktop",
            "CFBundleName": "Orvanta",
            "CFBundlePackageType": "APPL",
            "CFBundleShortVersionString": VERSION,
            "CFBundleVersion": VERSION,
            "LSMinimumSystemVersion": "13.0",
            "LSUIElement": True,
            "NSPrincipalClass": "NSApplication",
            "CFBundleIconFile": "icon",
        }
        for key, value in expected.items():
            self.assertEqual(info.get(key), value, key)
        self.assertTrue(info["NSAppleEventsUsageDescription"].strip())
        self.assertTrue((ROOT / "apps/desktop/icons/icon.icns").is_file())

    def test_the_agent_is_entitled_to_apple_events_and_nothing_else(self):
        entitlements = plistlib.loads((PACKAGING / "orvanta-desktop.entitlements").read_bytes())
        self.assertEqual(entitlements, {"com.apple.security.automation.apple-events": True})

    def test_the_helper_job_names_the_program_where_the_bundle_holds_it(self):
        job = plistlib.loads((ROOT / "apps/desktop/helper/com.orvanta.helper.plist").read_bytes())
        self.assertEqual(job["Label"], "com.orvanta.helper")
        self.assertIn("com.orvanta.desktop", job["AssociatedBundleIdentifiers"])
        bundle = (ROOT / "apps/desktop/src/platform/macos/bundle.cmake").read_text()
        self.assertIn('"${orvanta_contents}/' + job["BundleProgram"].removeprefix("Contents/") + '"', bundle)
        self.assertIn('"${orvanta_contents}/Library/LaunchDaemons/com.orvanta.helper.plist"', bundle)

    def test_package_refuses_without_its_values(self):
        script = ROOT / "scripts/macos/package"
        env = {k: v for k, v in os.environ.items() if not k.startswith("ORVANTA_")}
        result = subprocess.run([str(script)], env=env, capture_output=True, text=True)
        self.assertEqual(result.returncode, 2)
        for name in ("ORVANTA_SIGN_IDENTITY", "ORVANTA_TEAM_ID", "ORVANTA_NOTARY_PROFILE"):
            self.assertIn(f"package: {name} is not set", result.stderr)
        self.assertIn("refusing to package", result.stderr)
        if platform.system() != "Darwin":
            env.update(ORVANTA_SIGN_IDENTITY="Developer ID Application: X", ORVANTA_TEAM_ID="T4WQ9ZK2RM",
                       ORVANTA_NOTARY_PROFILE="orvanta")
            result = subprocess.run([str(script)], env=env, capture_output=True, text=True)
            self.assertEqual(result.returncode, 2)
            self.assertIn("this runs on a Mac", result.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
