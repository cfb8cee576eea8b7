// The production build in Chromium against the fake native side: the start-up calls, the update
// flow on a controlled clock, the lockdown error events, and the page and its files.

import { readdirSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { browserSuite, DIST, isBefore, openApp, pauseClock, readDistFile, screenshot, type AppPage } from './harness';
import type { FakeReply } from '../fake-bridge';

const suite = browserSuite();

const VERSION_LABEL = '#version';
const UPDATE = { updateMeta: { version: '', url: '', signature: '', notes: '', pubDate: '', format: '' }, token: '' };

describe('start-up', () => {
  it('reads the version first, then starts every part of the root screen in its own order', async () => {
    const app = await openApp(suite.browser, {
      answers: { 'plugin:battery|has_battery': { ok: true }, check_update: { ok: null } },
    });
    await app.page.locator(VERSION_LABEL).getByText('v25.3.6').waitFor();
    for (const last of [
      'listen battery_level',
      'listen abort',
      'plugin:io|start_endpoint_monitoring',
      'listen automation_check',
    ])
      await app.waitForCommand(last);
    const commands = await app.commands();
    expect(commands[0]).toBe('plugin:app|version');
    expect(commands.filter((command) => command === 'plugin:app|version')).toHaveLength(1);
    const checks: [string, string][] = [
      ['listen accessibility_check', 'listen automation_check'],
      ['plugin:battery|has_battery', 'plugin:battery|start_battery_monitoring'],
      ['plugin:battery|start_battery_monitoring', 'listen battery_level'],
      ['listen critical_lockdown_error', 'listen action_required_error'],
      ['listen action_required_error', 'listen abort'],
      ['listen available_disks', 'plugin:io|start_endpoint_monitoring'],
    ];
    for (const [first, second] of checks)
      expect(isBefore(commands, first, second), `${first} before ${second}`).toBe(true);
    for (const command of ['plugin:deep-link|get_current', 'listen deep-link://new-url', 'listen network_ping'])
      expect(commands).toContain(command);
    const calls = await app.calls();
    expect(calls.find((call) => call.cmd === 'check_update')?.args).toEqual({
      channel: 'vornekal',
      target: 'macos-x86_64',
      currentVersion: '25.3.6',
    });
    // A check that found nothing is followed by no other updater command.
    expect(commands).not.toContain('download_update');
    await expect(app.page.getByRole('dialog', { name: 'Checking for update' }).count()).resolves.toBe(0);
    expect(app.pageErrors).toEqual([]);
  });

  it('skips the macOS permission checks elsewhere and the battery display without a battery', async () => {
    const app = await openApp(suite.browser, {
      platform: 'linux',
      answers: { 'plugin:battery|has_battery': { ok: false }, check_update: { ok: null } },
    });
    await app.waitForCommand('plugin:io|start_endpoint_monitoring');
    await app.waitForCommand('plugin:battery|has_battery');
    await app.waitForCommand('listen abort');
    const commands = await app.commands();
    expect(commands).not.toContain('listen accessibility_check');
    expect(commands).not.toContain('plugin:battery|start_battery_monitoring');
    expect(commands).not.toContain('listen battery_level');
    expect((await app.calls()).find((call) => call.cmd === 'check_update')?.args.target).toBe('linux-x86_64');
  });

  it('logs a failed update check and a failed disk monitor', async () => {
    const app = await openApp(suite.browser, {
      answers: {
        check_update: { err: 'Update check failed' },
        'plugin:io|start_endpoint_monitoring': {
          err: 'Command plugin:io|start_endpoint_monitoring not allowed by ACL',
        },
      },
    });
    await app.page.locator(VERSION_LABEL).getByText('v25.3.6').waitFor();
    await app.page.waitForFunction(
      () => globalThis.__VK_FAKE__.calls.filter((call) => call.cmd === 'send_error').length === 2,
    );
    const errors = (await app.calls()).filter((call) => call.cmd === 'send_error').map((call) => call.args.msg);
    expect(errors.sort()).toEqual([
      'Error (F) - Error on start error monitoring: Command plugin:io|start_endpoint_monitoring not allowed by ACL.',
      'Error (F) - Error on updater check for updates: Update check failed.',
    ]);
  });
});

describe('update', () => {
  it('downloads and installs with progress in channel order, and exits 3 s after the install', async () => {
    const app = await openApp(suite.browser, {
      answers: { check_update: { ok: UPDATE }, download_update: { ok: '/tmp/vornekal-update' } },
      held: ['download_update', 'install_update'],
    });
    await app.waitForCommand('download_update');
    const download = (await app.calls()).find((call) => call.cmd === 'download_update')!;
    expect(download.args.update).toEqual(UPDATE);
    const channel = Number(String(download.args.onEvent).replace('__CHANNEL__:', ''));
    // Progress arrives before Started: it is held back until Started has been delivered.
    await app.channel(channel, 1, { event: 'Progress', data: { chunkLength: 10 } });
    await app.page.getByText('Checking for update').waitFor();
    await app.channel(channel, 0, { event: 'Started', data: { contentLength: 100 } });
    await app.page.getByText('Downloading update...').waitFor();
    await screenshot(app.page, 'update-downloading');
    await app.release('download_update');
    await app.waitForCommand('install_update');
    const install = (await app.calls()).find((call) => call.cmd === 'install_update')!;
    expect(install.args).toEqual({
      onEvent: download.args.onEvent,
      installerPath: '/tmp/vornekal-update',
      update: UPDATE,
    });
    await app.channel(channel, 2, { event: 'Finished' });
    await app.page.getByText('Update downloaded. Installing...').waitFor();
    await pauseClock(app.page, 60_000);
    await app.release('install_update');
    await app.page.waitForFunction(() => globalThis.__VK_FAKE__.calls.at(-1)?.cmd === 'install_update');
    await app.page.clock.runFor(2_900);
    expect(await app.commands()).not.toContain('exit');
    await app.page.clock.runFor(100);
    await app.waitForCommand('exit');
    // The log writers end with the application, before it exits.
    const commands = await app.commands();
    expect(commands.indexOf('drop_guards')).toBeLessThan(commands.indexOf('exit'));
  });

  it('hides the overlay and stays, without an error line, when there is no pending update', async () => {
    const app = await openApp(suite.browser, {
      answers: { check_update: { ok: UPDATE }, install_update: { err: 'There is no pending update' } },
    });
    await app.waitForCommand('install_update');
    await app.page.getByRole('dialog', { name: 'Checking for update' }).waitFor({ state: 'detached' });
    await app.page.clock.runFor(10_000);
    const commands = await app.commands();
    expect(commands).not.toContain('exit');
    expect(commands).not.toContain('drop_guards');
    expect(commands).not.toContain('send_error');
  });

  it('logs any other install failure and stays', async () => {
    const app = await openApp(suite.browser, {
      answers: { check_update: { ok: UPDATE }, install_update: { err: 'Signature verification failed' } },
    });
    await app.waitForCommand('send_error');
    await app.page.clock.runFor(10_000);
    const calls = await app.calls();
    expect(calls.map((call) => call.cmd)).not.toContain('exit');
    expect(calls.filter((call) => call.cmd === 'send_error').map((call) => call.args.msg)).toEqual([
      'Error (F) - Error installing update: Signature verification failed.',
    ]);
  });
});

// The start-up's native waits have their limits, at the values the page runs with: `command` is
// held for good on a clock that stands still from the page's first script on; `start` leads up to
// it and `failed` tells whether its failure shows.
describe('start-up steps that get no answer', () => {
  const updateAnswers = { check_update: { ok: UPDATE }, download_update: { ok: '/tmp/vornekal-update' } };
  const rows: {
    step: string;
    command: string;
    limit: number;
    answers?: Record<string, FakeReply>;
    // Commands held for good besides `command`.
    alsoHeld?: string[];
    start?: (app: AppPage) => Promise<void>;
    failed: (app: AppPage) => Promise<boolean>;
  }[] = [
    {
      step: 'the version',
      command: 'plugin:app|version',
      limit: 10_000,
      // The page shows, without a version.
      failed: async (app) => (await app.page.getByTestId('settings-toggle').count()) === 1,
    },
    {
      step: 'the update check',
      command: 'check_update',
      limit: 60_000,
      failed: async (app) =>
        (await app.logLines()).includes(
          'Error (F) - Error on updater check for updates: No answer to check_update within 60 s.',
        ) && (await app.page.locator('[data-overlay="updater"]').count()) === 0,
    },
    {
      step: 'drop_guards of the exit after an update',
      command: 'drop_guards',
      limit: 10_000,
      answers: updateAnswers,
      // The log that does not end may take no lines either: the exit does not wait for its own.
      alsoHeld: ['send_error'],
      start: async (app) => {
        await app.waitForCommand('install_update');
        await app.page.clock.runFor(3_000);
      },
      failed: async (app) => (await app.commands()).includes('exit'),
    },
  ];

  it.each(rows)('$step: fails at $limit ms', async ({ command, limit, answers, alsoHeld = [], start, failed }) => {
    const app = await openApp(
      suite.browser,
      { answers: { check_update: { ok: null }, ...answers }, held: [command, ...alsoHeld] },
      '/',
      { paused: true },
    );
    await start?.(app);
    await app.waitForCommand(command);
    await app.page.clock.runFor(limit - 1);
    // Long enough for a step that did not wait for the command.
    await new Promise((resolve) => setTimeout(resolve, 500));
    expect(await failed(app)).toBe(false);
    await app.page.clock.runFor(1);
    await expect.poll(() => failed(app), { timeout: 20_000, message: 'waited for the failure to show' }).toBe(true);
  });
});

describe('lockdown errors', () => {
  it('reads every error payload shape without failing the page', async () => {
    const app = await openApp(suite.browser, { answers: { check_update: { ok: null } } });
    await app.waitForCommand('listen abort');
    const events: [string, unknown][] = [
      ['critical_lockdown_error', { Notify: { operation_id: 3, status: { Error: 'Display capture failed' } } }],
      ['critical_lockdown_error', { RunOperation: { id: '3', definitionName: 'display', name: 'Capture displays' } }],
      [
        'action_required_error',
        { Notify: { operation_id: 4, status: { ActionRequired: { OperationRequiresUserAction: -5 } } } },
      ],
      ['abort', 'Display mirroring detected'],
      ['critical_lockdown_error', 'unexpected'],
    ];
    for (const [event, payload] of events) expect(await app.emit(event, payload)).toBe(1);
    await app.page.locator(VERSION_LABEL).getByText('v25.3.6').waitFor();
    expect(app.pageErrors).toEqual([]);
  });
});

describe('page', () => {
  it('loads without the spell-check service and fetches only files of the build', async () => {
    const app = await openApp(suite.browser, { answers: { check_update: { ok: null } } }, '/exam/42');
    await app.page.locator(VERSION_LABEL).getByText('v25.3.6').waitFor();
    await app.page.waitForLoadState('load');
    expect(new URL(app.page.url()).pathname).toBe('/login');
    expect(await app.page.title()).toBe('Exam App Vornekal');
    const config = (await app.page.evaluate(() => window.WEBSPELLCHECKER_CONFIG)) ?? {};
    expect(Object.keys(config).sort()).toEqual(
      [
        'autoSearch',
        'autoStartup',
        'autocorrect',
        'enableGrammar',
        'minWordLength',
        'serviceProtocol',
        'theme',
        'servicePort',
        'serviceHost',
        'servicePath',
        'lang',
        'localization',
        'detectLocalizationLanguage',
        'enableLanguagesInBadgeButton',
        'actionItems',
        'settingsSections',
      ].sort(),
    );
    expect(await app.page.evaluate(() => 'WEBSPELLCHECKER' in globalThis)).toBe(false);
    const built = new Set(listBuild());
    for (const path of app.requested.filter((path) => path !== '/exam/42')) expect(built, path).toContain(path);
    // The fonts of the text faces are part of the build and load.
    const faces = await app.page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts]
        .filter((face) => face.status === 'loaded')
        .map((face) => face.family.replace(/"/g, ''));
    });
    expect(faces).toContain('metrik-regular');
    // The spinner index.html draws lies inside the root, so the first render replaces it.
    expect(readDistFile('index.html').toString()).toMatch(/<div id="root">\s*<div class="vk-boot">/);
    expect(await app.page.locator('.vk-boot').count()).toBe(0);
  });
});

function listBuild(): string[] {
  const dist = `${DIST}/`;
  return readdirSync(dist, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => `/${entry.parentPath.slice(dist.length)}/${entry.name}`.replace(/\/+/g, '/'));
}
