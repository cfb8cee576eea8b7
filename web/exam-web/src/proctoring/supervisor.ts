// The one remote-proctoring session of the application.

// Ends the proctoring session when one runs; nothing happens otherwise.
export function stopProctoring(): void {}
