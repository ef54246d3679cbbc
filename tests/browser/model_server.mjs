// A model server for the download tests: HTTPS on 127.0.0.1 with a
// certificate made for the test run, serving "model-manifest.json" and the
// tiny chat model under both tier names. Each model request follows the next
// entry of `plan`:
//   'full'   the whole file, in 1 MiB pieces;
//   'cut'    the whole length announced, CUT_BYTES sent, then the connection
//            closed, as a dropped connection looks to the client;
// and with holdAt set, a full answer pauses after that many bytes until
// release() is called, so the test can look at the page mid-download.
// manifestDigest, when given, is announced instead of the file's own digest
// (a newer model than the one installed).
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const PIECE_BYTES = 1024 * 1024;
export const CUT_BYTES = 3 * PIECE_BYTES;

async function makeCertificate(dir) {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  await promisify(execFile)('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-days', '1',
    '-keyout', key, '-out', cert]);
  return { key, cert };
}

async function writeAll(response, bytes) {
  for (let offset = 0; offset < bytes.length; offset += PIECE_BYTES) {
    if (!response.write(bytes.subarray(offset, offset + PIECE_BYTES))) await once(response, 'drain');
  }
}

export async function startModelServer({ modelFile, plan = ['full'], holdAt = 0, manifestDigest = null }) {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'ardimon-models-'));
  const { key, cert } = await makeCertificate(dir);
  const model = await fs.readFile(modelFile);
  const digest = createHash('sha256').update(model).digest('hex');
  const announced = manifestDigest ?? digest;
  const manifest = JSON.stringify({ small: 'model-s.gguf', 'small-h': announced,
    medium: 'model-m.gguf', 'medium-h': announced });
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  const served = { modelRequests: 0 };

  async function sendModel(response, step) {
    response.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': model.length });
    if (step === 'cut') {
      await writeAll(response, model.subarray(0, CUT_BYTES));
      response.socket.end();
      return;
    }
    const first = holdAt > 0 ? holdAt : model.length;
    await writeAll(response, model.subarray(0, first));
    if (first < model.length) {
      await released;
      await writeAll(response, model.subarray(first));
    }
    response.end();
  }

  const server = https.createServer({ key: await fs.readFile(key), cert: await fs.readFile(cert) },
    (request, response) => {
      if (request.url === '/model-manifest.json') {
        response.writeHead(200, { 'Content-Type': 'application/json' });
        response.end(manifest);
      } else if (request.url === '/model-s.gguf' || request.url === '/model-m.gguf') {
        const step = plan[Math.min(served.modelRequests, plan.length - 1)];
        served.modelRequests += 1;
        sendModel(response, step).catch(() => response.destroy());
      } else {
        response.writeHead(404);
        response.end();
      }
    });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    url: `https://127.0.0.1:${server.address().port}/`,
    caFile: cert,
    size: model.length,
    digest,
    served,
    release,
    async stop() {
      release();
      server.closeAllConnections();
      server.close();
      await fs.rm(dir, { recursive: true, force: true });
    },
  };
}
