"""The demo's pictures for the README: the overview and the topology of the
demo's lab in the dashboard, as scripts/demo.sh leaves it (scripts/pictures.sh
runs both). Arguments: the build tree, the lab, the folder the pictures go to.
"""
import os
import shutil
import sys
import tempfile

build, lab_dir, pictures = sys.argv[1:4]
sys.argv = [sys.argv[0], build, pictures]  # as the dashboard's test reads them
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "dashboard"))
import dashboard_test as dashboard_test  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

lab = dashboard_test.Lab(os.path.dirname(lab_dir), os.path.basename(lab_dir))
dashboard = dashboard_test.Dashboard(lab)
work = tempfile.mkdtemp(prefix="zv-pictures-")
driver = dashboard_test.browser(work)
try:
    driver.get(dashboard.url)
    rows = "#routers tbody tr"
    dashboard_test.wait_for("every router up", lambda: driver.find_elements(By.CSS_SELECTOR, rows) and all(
        row.get_attribute("data-state") == "up" for row in driver.find_elements(By.CSS_SELECTOR, rows)))
    dashboard_test.shot(driver, "demo-overview.png")
    driver.execute_script('location.hash = "#/topology"')
    dashboard_test.wait_for("the link on the graph", lambda: driver.execute_script(
        'const link = document.querySelector("#graph g[data-link]"); return link && link.dataset.up === "true"'))
    dashboard_test.shot(driver, "demo-topology.png")
finally:
    driver.quit()
    dashboard.stop()
    shutil.rmtree(work, ignore_errors=True)
