import { describe, expect, it } from 'vitest';

import { chatLine } from '../../../../src/features/console/chat';

describe('console chat', () => {
  it('shows console channel messages with their kind, the text as text', () => {
    expect(chatLine({ channel: '#lobby', kind: 'public', sender: 'boss', text: '<b>hi</b>' })).toMatchObject({ channel: '#lobby', who: 'boss', text: '<b>hi</b>' });
    expect(chatLine({ channel: '#lobby', kind: 'joined', sender: 'amy', text: '' })).toMatchObject({ who: 'amy', text: '[joined]' });
    expect(chatLine('x')).toBeNull();
  });
});
