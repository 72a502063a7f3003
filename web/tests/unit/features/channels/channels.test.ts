import { describe, expect, it } from 'vitest';

import { registeredChannelRequest } from '../../../../src/features/channels/channels';

describe('registered channels', () => {
  it('sends no member limit when none is typed', () => {
    expect(registeredChannelRequest({ name: '#a', topic: '', private: false, minLevel: 'user', memberLimit: '', anonymous: false }))
      .toEqual({ name: '#a', topic: '', private: false, minLevel: 'user', memberLimit: null, anonymous: false });
  });
});
