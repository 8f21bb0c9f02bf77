"""The page's local storage lives in the user's data folder and survives a restart."""

import pathlib
import tempfile
import unittest

import harness


class LocalStorage(harness.WindowTest):
    def test_local_storage_survives_a_restart(self):
        data = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        first = self.start(data_home=data)
        first.driver.execute_script("localStorage.setItem('reveal', 'true'); localStorage.setItem('来源', '地址');")
        first.close()
        self.assertTrue(list((data / "tovrix").glob("localstorage/*")))

        second = self.start(data_home=data)
        self.assertEqual(second.driver.execute_script("return [localStorage.getItem('reveal'),"
                                                      " localStorage.getItem('来源')]"), ["true", "地址"])
        second.close()

        elsewhere = self.start()
        self.assertIsNone(elsewhere.driver.execute_script("return localStorage.getItem('reveal')"))


if __name__ == "__main__":
    unittest.main()
