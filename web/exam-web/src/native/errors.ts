// One record for every failure the frontend catches: native commands fail with a plain text,
// the backend client with its own error class, everything else with an exception or an object.

export interface ErrorInfo {
  name: string;
  message: string;
  type?: string | number;
}

interface BackendClientError extends Error {
  rawMessage: string;
  code: number;
}

function isBackendClientError(error: unknown): error is BackendClientError {
  return (
    error instanceof Error &&
    typeof (error as Partial<BackendClientError>).rawMessage === 'string' &&
    typeof (error as Partial<BackendClientError>).code === 'number'
  );
}

export function toErrorInfo(error: unknown): ErrorInfo {
  if (isBackendClientError(error)) return { name: error.name, message: error.rawMessage, type: error.code };
  if (error instanceof Error) return { name: error.name, message: error.message };
  if (typeof error === 'string') return { name: '', message: error };
  let text: string;
  try {
    text = JSON.stringify(error) ?? String(error);
  } catch {
    text = String(error);
  }
  return { name: 'Error Object', message: text };
}

export const errorMessage = (error: unknown): string => toErrorInfo(error).message;
