// A fake of the backend's assignment service for tests, on 127.0.0.1 only: gRPC-Web with CORS over
// HTTP for the frontend, and native gRPC over TLS (HTTP/2) with a certificate authority made for
// the run, for the native side's calls in end-to-end tests (its connectivity ping is answered too).
// It records every call with its request in JSON form and the header "Authorization", answers from
// a table, and can answer a method with a bare HTTP status instead.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import {
  createSecureServer,
  type Http2SecureServer,
  type Http2ServerResponse,
  type ServerHttp2Session,
} from 'node:http2';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { create, toJson, type JsonValue, type MessageInitShape } from '@bufbuild/protobuf';
import type { DescMessage } from '@bufbuild/protobuf';
import { ConnectError, cors, type ConnectRouter, type HandlerContext } from '@connectrpc/connect';
import { connectNodeAdapter } from '@connectrpc/connect-node';
import { AssignmentService } from '../src/gen/assignment/service/v1/service_pb';

export interface RecordedCall {
  method: string;
  request: JsonValue;
  authorization: string | null;
}

type MethodName = (typeof AssignmentService.methods)[number]['name'];

// An answer: a response message's fields, or an error the call fails with.
export type FakeAnswer = MessageInitShape<DescMessage> | ConnectError;

export interface HttpFailure {
  status: number;
  grpcMessage?: string;
}

export interface FakeBackend {
  // The gRPC-Web address the frontend is pointed at.
  webAddress: string;
  // Native gRPC over TLS, present when started with `tls`.
  grpcAddress?: string;
  // The certificate authority's certificate (PEM) that the TLS server's certificate chains to.
  caCertificate?: string;
  calls: RecordedCall[];
  // Every call's request headers, in the order of `calls`.
  headers: Headers[];
  answer(method: MethodName, answer: FakeAnswer): void;
  // Holds the answers of a method's calls (each is recorded when it arrives) until released.
  hold(method: MethodName): () => void;
  failHttp(method: MethodName, failure: HttpFailure): void;
  reset(): void;
  close(): Promise<void>;
}

interface BackendState {
  calls: RecordedCall[];
  headers: Headers[];
  answers: Map<string, FakeAnswer>;
  held: Map<string, { gate: Promise<void>; release: () => void }>;
}

function routes(backend: BackendState) {
  return (router: ConnectRouter) => {
    const impl: Record<string, unknown> = {};
    for (const method of AssignmentService.methods) {
      const record = (request: never, context: HandlerContext) => {
        backend.calls.push({
          method: method.name,
          request: toJson(method.input, request),
          authorization: context.requestHeader.get('authorization'),
        });
        backend.headers.push(new Headers(context.requestHeader));
      };
      const reply = async () => {
        await backend.held.get(method.name)?.gate;
        const answer = backend.answers.get(method.name);
        if (answer instanceof ConnectError) throw answer;
        return create(method.output, answer ?? {});
      };
      impl[method.localName] =
        method.methodKind === 'client_streaming'
          ? async (requests: AsyncIterable<never>, context: HandlerContext) => {
              for await (const request of requests) record(request, context);
              return reply();
            }
          : async (request: never, context: HandlerContext) => {
              record(request, context);
              return reply();
            };
    }
    router.service(AssignmentService, impl as never);
  };
}

const corsHeaders = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': cors.allowedMethods.join(', '),
  'Access-Control-Allow-Headers': [...cors.allowedHeaders, 'Authorization'].join(', '),
  'Access-Control-Expose-Headers': cors.exposedHeaders.join(', '),
};

function listen(server: Server | Http2SecureServer): Promise<number> {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve((server.address() as AddressInfo).port));
  });
}

// The native side's connectivity ping (intserver service), whose request and answer are empty.
const PING_PATH = '/intserver.service.v1.IntServerService/Ping';

// A gRPC answer of one empty message: a frame header of zero length, then status OK.
function answerEmptyMessage(response: Http2ServerResponse) {
  response.writeHead(200, { 'content-type': 'application/grpc' });
  response.addTrailers({ 'grpc-status': '0' });
  response.end(Buffer.alloc(5));
}

// A certificate authority and a server certificate for 127.0.0.1 and localhost, made with openssl.
function testCertificates() {
  const dir = mkdtempSync(join(tmpdir(), 'fake-backend-ca-'));
  const openssl = (args: string[]) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  try {
    const key = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
    openssl([
      'req',
      '-x509',
      ...key,
      '-days',
      '2',
      '-subj',
      '/CN=Fake backend test CA',
      '-keyout',
      'ca.key',
      '-out',
      'ca.pem',
    ]);
    openssl(['req', ...key, '-subj', '/CN=127.0.0.1', '-keyout', 'server.key', '-out', 'server.csr']);
    writeFileSync(join(dir, 'server.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n');
    openssl([
      'x509',
      '-req',
      '-in',
      'server.csr',
      '-CA',
      'ca.pem',
      '-CAkey',
      'ca.key',
      '-CAcreateserial',
      '-days',
      '2',
      '-out',
      'server.pem',
      '-extfile',
      'server.ext',
    ]);
    return {
      ca: readFileSync(join(dir, 'ca.pem'), 'utf8'),
      key: readFileSync(join(dir, 'server.key'), 'utf8'),
      cert: readFileSync(join(dir, 'server.pem'), 'utf8'),
    };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export async function startFakeBackend(options: { tls?: boolean } = {}): Promise<FakeBackend> {
  const state: BackendState = { calls: [], headers: [], answers: new Map(), held: new Map() };
  const failures = new Map<string, HttpFailure>();
  const grpcWeb = connectNodeAdapter({ routes: routes(state), grpcWeb: true, grpc: false, connect: false });

  const web = createServer((request: IncomingMessage, response: ServerResponse) => {
    for (const [name, value] of Object.entries(corsHeaders)) response.setHeader(name, value);
    if (request.method === 'OPTIONS') {
      response.writeHead(204).end();
      return;
    }
    const failure = failures.get(request.url?.split('/').pop() ?? '');
    if (failure) {
      request.resume();
      if (failure.grpcMessage !== undefined)
        response.setHeader('Grpc-Message', encodeURIComponent(failure.grpcMessage));
      response.writeHead(failure.status).end();
      return;
    }
    grpcWeb(request, response);
  });
  const webPort = await listen(web);

  let native: Http2SecureServer | undefined;
  // A client keeps its HTTP/2 session open; closing the server must not wait for it.
  const sessions = new Set<ServerHttp2Session>();
  let grpcAddress: string | undefined;
  let caCertificate: string | undefined;
  if (options.tls) {
    const { ca, key, cert } = testCertificates();
    const grpc = connectNodeAdapter({ routes: routes(state), grpc: true, grpcWeb: false, connect: false });
    native = createSecureServer({ key, cert }, (request, response) => {
      if (request.url !== PING_PATH) return grpc(request, response);
      request.resume();
      request.on('end', () => answerEmptyMessage(response));
    });
    native.on('session', (session) => sessions.add(session));
    grpcAddress = `https://127.0.0.1:${await listen(native)}`;
    caCertificate = ca;
  }

  return {
    webAddress: `http://127.0.0.1:${webPort}`,
    grpcAddress,
    caCertificate,
    calls: state.calls,
    headers: state.headers,
    answer: (method, answer) => void state.answers.set(method, answer),
    hold(method) {
      let open = () => {};
      const gate = new Promise<void>((resolve) => (open = resolve));
      const release = () => {
        if (state.held.get(method)?.gate === gate) state.held.delete(method);
        open();
      };
      state.held.set(method, { gate, release });
      return release;
    },
    failHttp: (method, failure) => void failures.set(method, failure),
    reset() {
      state.calls.length = 0;
      state.headers.length = 0;
      state.answers.clear();
      for (const { release } of [...state.held.values()]) release();
      failures.clear();
    },
    async close() {
      const closing = [web, native].filter((server) => server !== undefined);
      web.closeAllConnections();
      for (const session of sessions) session.destroy();
      await Promise.all(closing.map((server) => new Promise((resolve) => server.close(resolve))));
    },
  };
}
