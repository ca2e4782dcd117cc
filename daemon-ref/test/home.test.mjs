import test from 'node:test';
import assert from 'node:assert/strict';
import { homeDir, lockPid } from '../lib/home.mjs';

test('home resolution', () => {
  const cwd = process.cwd();
  const H = '/home/u';
  const cases = [
    [{}, '/home/u/.quarn'],
    [{ QUARN_HOME: '' }, '/home/u/.quarn'],
    [{ QUARN_HOME: '~' }, '/home/u'],
    [{ QUARN_HOME: '~/x' }, '/home/u/x'],
    [{ QUARN_HOME: 'rel/dir' }, `${cwd}/rel/dir`],
    [{ QUARN_HOME: '~user/x' }, `${cwd}/~user/x`],
    [{ QUARN_HOME: '/q', CORVEL_HOME: '/c' }, '/q'],
    [{ CORVEL_HOME: '~/.corvel' }, '/home/u/.quarn'],
    [{ CORVEL_HOME: '/home/u//.corvel/' }, '/home/u/.quarn'],
    [{ CORVEL_HOME: '/elsewhere' }, '/elsewhere'],
    [{ CORVEL_HOME: '/c', HADRIX_HOME: '/h' }, '/c'],
    [{ HADRIX_HOME: '~/.hadrix' }, '/home/u/.quarn'],
    [{ HADRIX_HOME: '/h' }, '/h'],
  ];
  for (const [env, want] of cases) assert.equal(homeDir({ HOME: H, ...env }), want, JSON.stringify(env));
  assert.equal(homeDir({}), '/.quarn');
});

test('lock file pids', () => {
  const cases = [
    [' 4242 \n', 4242], ['+4242', 4242], ['{"pid": 4242}', 4242], ['{"pid":4242,"port":1}', 4242],
    ['1', null], ['-4242', null], ['4242abc', null], ['{"pid":"4242"}', null], ['{"pid":4294967296}', null],
    ['4294967295', 4294967295], ['', null], ['[4242]', null], ['{"pid":42.5}', null],
  ];
  for (const [text, want] of cases) assert.equal(lockPid(text), want, text);
});
