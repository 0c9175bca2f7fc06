import { describe, expect, it } from 'vitest';
import { makeToken } from '../test/fakeBackend';
import { decodeTokenPayload } from './token';

function segment(text: string): string {
  return btoa(text);
}

describe('decodeTokenPayload', () => {
  it('reads the claims of a base64url payload without padding', () => {
    const claims = { userId: 'u>?12', deviceId: 'd~~?', deviceProof: true };
    const token = makeToken(claims);
    const payload = token.split('.')[1];
    // The case must really exercise the url alphabet and the missing padding.
    expect(payload).toMatch(/[-_]/);
    expect(payload.length % 4).not.toBe(0);
    expect(decodeTokenPayload(token)).toEqual(claims);
  });

  it('reads the payload one byte per character', () => {
    const utf8 = String.fromCharCode(...new TextEncoder().encode('{"nickname":"张"}'));
    expect(decodeTokenPayload(`h.${segment(utf8)}.s`)).toEqual({ nickname: '\u00e5\u00bc\u00a0' });
  });

  it.each([
    ['no token', null],
    ['empty token', ''],
    ['no second segment', 'onlyonesegment'],
    ['empty second segment', 'h..s'],
    ['not base64', 'h.!!!*.s'],
    ['base64 that is not JSON', `h.${segment('not json')}.s`],
    ['JSON that is not a record', `h.${segment('[1,2]')}.s`],
    ['JSON null', `h.${segment('null')}.s`],
  ])('%s gives no claims', (_case, token) => {
    expect(decodeTokenPayload(token)).toEqual({});
  });
});
