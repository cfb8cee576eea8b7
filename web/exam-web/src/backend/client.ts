// The frontend's own client of the backend's assignment service: gRPC-Web with binary protobuf
// bodies over fetch (CORS mode, same-origin credentials, redirects refused), one base address per
// region, no retries. The calls an exam's hand-in waits for carry CALL_LIMIT_MS.

import { createClient, type Client, type Interceptor } from '@connectrpc/connect';
import { createGrpcWebTransport } from '@connectrpc/connect-web';
import { AssignmentService } from '../gen/assignment/service/v1/service_pb';

export type Region = 'EU' | 'US' | 'Staging' | 'Dev';

// The longest the page waits for the backend's answer to a save, the token refresh before it and
// the hand-in, as the native side waits for its own calls: then the call fails with
// DeadlineExceeded and its request is dropped.
export const CALL_LIMIT_MS = 30_000;
export const withinCallLimit = { timeoutMs: CALL_LIMIT_MS };

export type AssignmentClient = Client<typeof AssignmentService>;

// The region's part of the backend's host names.
export const regionHost: Record<Region, string> = { EU: 'eu', US: 'us', Staging: 'staging', Dev: 'dev' };

// The same host names as the native side's: service, ".api.", region, the backend's domain.
export const serviceBaseAddress = (region: Region, service = 'assignment'): string =>
  `https://${service}.api.${regionHost[region]}.${import.meta.env.VITE_BACKEND_DOMAIN}`;

let addressOverride: string | null = null;

// Points every client at one address instead of the region's; for the test backend only.
export function setBackendAddress(address: string | null): void {
  addressOverride = address;
}

function transport(region: Region, interceptors: Interceptor[] = []) {
  return createGrpcWebTransport({
    baseUrl: addressOverride ?? serviceBaseAddress(region),
    useBinaryFormat: true,
    interceptors,
  });
}

// No credentials: login, token refresh and the Immersive Reader token.
export const unauthenticatedClient = (region: Region): AssignmentClient =>
  createClient(AssignmentService, transport(region));

// Sends the access token as a bearer token with every call.
export function authenticatedClient(region: Region, accessToken: string): AssignmentClient {
  const bearer: Interceptor = (next) => (request) => {
    request.header.set('Authorization', `Bearer ${accessToken}`);
    return next(request);
  };
  return createClient(AssignmentService, transport(region, [bearer]));
}
