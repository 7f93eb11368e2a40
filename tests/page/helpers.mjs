// Small waits and reads on the page. Every wait is for a state of the page,
// never for a span of time.

export function waitText(page, selector, text) {
  return page.waitForFunction(
    ([s, t]) => document.querySelector(s)?.textContent === t,
    [selector, text],
  );
}

export function waitCount(page, selector, count) {
  return page.waitForFunction(([s, n]) => document.querySelectorAll(s).length === n, [selector, count]);
}

export function isHidden(page, selector) {
  return page.$eval(selector, (el) => el.classList.contains("hidden") || getComputedStyle(el).display === "none");
}

// Rows of a list as { name, details, extra } texts.
export function rows(page, listSelector) {
  return page.$$eval(`${listSelector} > div`, (items) =>
    items.map((item) => ({
      className: item.className,
      name: item.querySelector("strong").textContent,
      details: item.querySelector("small").textContent,
      label: item.querySelector(".history-status")?.textContent ?? null,
      labelClass: item.querySelector(".history-status")?.className ?? null,
      buttons: [...item.querySelectorAll("button")].map((b) => `${b.textContent}|${b.className}`),
    })),
  );
}

// Which view and tab are active.
export function activeView(page) {
  return page.evaluate(() => ({
    views: [...document.querySelectorAll(".view.active")].map((v) => v.id),
    tabs: [...document.querySelectorAll(".tab-btn.active")].map((t) => t.dataset.view),
    shown: [...document.querySelectorAll(".view")].filter((v) => getComputedStyle(v).display !== "none").map((v) => v.id),
  }));
}
