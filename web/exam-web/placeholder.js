// Placeholder frontend: shows the application's name and the version the native side reports.
(async () => {
  const version = document.getElementById("version");
  try {
    version.textContent = "Version " + (await globalThis.__VK_BRIDGE__.invoke("plugin:app|version"));
  } catch (error) {
    version.textContent = "Version unavailable: " + error;
  }
})();
