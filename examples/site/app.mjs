// Checks that each part of the page arrived as what it is and reports the
// result in #report and in the title ("demo: ok" when everything did).

const expected = {
  "style.css": "text/css",
  "app.mjs": "text/javascript",
  "logo.svg": "image/svg+xml",
  "big.txt": "text/plain",
};

function imageLoaded(img) {
  if (img.complete) return Promise.resolve(img.naturalWidth > 0);
  return new Promise((resolve) => {
    img.addEventListener("load", () => resolve(img.naturalWidth > 0));
    img.addEventListener("error", () => resolve(false));
  });
}

async function check() {
  const results = [];
  // Running at all proves that app.mjs came with a JavaScript type: a
  // module script of any other type is refused.
  results.push(["js", true]);
  const color = getComputedStyle(document.getElementById("styled")).color;
  results.push(["css", color === "rgb(0, 128, 96)"]);
  results.push(["svg", await imageLoaded(document.getElementById("logo"))]);
  for (const [name, type] of Object.entries(expected)) {
    const resp = await fetch(name, { cache: "no-store" });
    const got = (resp.headers.get("content-type") || "").split(";")[0];
    results.push([`type ${name}`, resp.ok && got === type]);
    if (name === "big.txt") {
      const text = await resp.text();
      results.push(["big.txt whole", text.endsWith("end of big.txt\n")]);
    }
  }
  const failed = results.filter(([, ok]) => !ok).map(([what]) => what);
  document.getElementById("report").textContent =
    results.map(([what, ok]) => `${ok ? "ok  " : "FAIL"} ${what}`).join("\n");
  document.title = failed.length ? `demo: failed ${failed.join(", ")}` : "demo: ok";
}

check().catch((err) => { document.title = `demo: error ${err}`; });
