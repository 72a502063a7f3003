// The request documents of the revisioned settings pages: for each PUT
// path, the members the server reads, in order, with the kind of input the
// editor offers. A write sends exactly these members, never the GET answer.
// A `word` is one of the field's `words`, offered as a choice.
// `rows`: a list edited row by row, each row an object of `columns` (or,
// for a column with the empty key, the element itself).
export type FieldKind = 'bool' | 'int' | 'text' | 'lines' | 'json' | 'word' | 'rows';
export type Presence = 'Required' | 'Optional' | 'Defaulted' | 'DefaultedOrNull';
// `from`: the member of the GET answer the field starts from, where the
// answer names it differently from the request. `keptWhenEmpty`: a member
// the answer never carries, which the route keeps as stored when sent empty.
// A dotted key (`searchBlock.shareCount.value`) names a member of a nested
// object. `slots`: a `lines` list of a fixed length, one named input per
// entry. `hidden`: a member sent back as read, never shown (a revision).
// `wordsFrom`: a `lines` list chosen from the words that the GET answer
// offers under that member, each word's text under `wordTexts`.<word>.
// `unset`: a choice the answer does not carry, always offered and starting
// empty, which sends null: the route then keeps what is stored.
export interface RequestField {
  key: string; kind: FieldKind; presence: Presence; secret: boolean; from?: string; keptWhenEmpty?: boolean; words?: readonly string[];
  columns?: readonly RowColumn[]; slots?: readonly string[]; hidden?: boolean; wordsFrom?: string; wordTexts?: string; unset?: boolean;
}
// A column of a row editor; `words` for a choice, `many` for a set of words.
export interface RowColumn { key: string; kind: 'bool' | 'int' | 'text' | 'word' | 'words'; words?: readonly string[] }

const f = (key: string, kind: FieldKind, presence: Presence = 'Required', from?: string): RequestField => ({
  key, kind, presence, secret: SECRET_KEYS.has(key), ...(from ? { from } : {}) });
const w = (key: string, words: readonly string[], presence: Presence = 'Required'): RequestField => ({ ...f(key, 'word', presence), words });
const rows = (key: string, columns: readonly RowColumn[], presence: Presence = 'Required'): RequestField => ({ ...f(key, 'rows', presence), columns });

// The level words of force-enter rules, lowest first.
export const LEVEL_WORDS = ['leech', 'user', 'moderator', 'admin', 'elite'] as const;
// The six levels whose display names the level-names page sets, in order.
export const LEVEL_NAME_SLOTS = ['leech', 'user', 'moderator', 'admin', 'elite', 'console'] as const;

// One block rule of the points settings: a share-count and a share-size threshold.
const pointBlock = (name: string): RequestField[] => [
  f(`${name}.shareCount.enabled`, 'bool'), f(`${name}.shareCount.value`, 'int'),
  f(`${name}.shareSize.enabled`, 'bool'), f(`${name}.shareSize.value`, 'int'), w(`${name}.shareSize.unit`, ['mb', 'gb']),
  w(`${name}.combination`, ['and', 'or']),
];

// Members that are never shown and are sent only when the operator typed them.
export const SECRET_KEYS: ReadonlySet<string> = new Set(['commonPassword', 'consoleLinkPassword', 'cryptidKey', 'key', 'password', 'remotePassword', 'secret']);

export const requestDocuments: Readonly<Record<string, readonly RequestField[]>> = {
  '/api/v1/admin/admin-https': [f('enabled', 'bool')],
  '/api/v1/admin/channels/registered': [f('name', 'text'), f('topic', 'text'), f('private', 'bool'), f('minLevel', 'text'), f('memberLimit', 'int', 'DefaultedOrNull'), f('anonymous', 'bool', 'Defaulted')],
  '/api/v1/admin/channels/{id}/motd': [f('motd', 'text')],
  '/api/v1/admin/guild-peers': [f('hostname', 'text'), f('port', 'int'), f('connectHost', 'text', 'DefaultedOrNull'), f('enabled', 'bool'), f('key', 'text', 'DefaultedOrNull'), f('autoReconnect', 'bool'), f('comment', 'text', 'Defaulted')],
  '/api/v1/admin/link-settings': [f('hubMode', 'bool'), f('syncBans', 'bool'), f('syncRegistered', 'bool'), f('acceptRemoteUsers', 'bool'), f('syncBlocks', 'bool', 'DefaultedOrNull'), f('maxDirectLinks', 'int', 'DefaultedOrNull')],
  '/api/v1/admin/linked-servers': [f('hostname', 'text'), f('port', 'int'), f('enabled', 'bool'), f('password', 'text', 'DefaultedOrNull'), f('remotePassword', 'text', 'DefaultedOrNull'), f('authentication', 'text', 'DefaultedOrNull'), f('lanOverrideIp', 'text', 'DefaultedOrNull'), f('compressionMode', 'text', 'Defaulted'), f('autoReconnect', 'bool', 'Defaulted'), f('reconnectSeconds', 'int', 'Defaulted'), f('redirectTarget', 'bool', 'DefaultedOrNull'), f('comment', 'text', 'Defaulted')],
  '/api/v1/admin/pellar/account': [f('email', 'text'), f('password', 'text')],
  '/api/v1/admin/pellar/host': [f('fqdns', 'lines')],
  '/api/v1/admin/pellar/ipv6': [f('registerIpv6', 'bool')],
  '/api/v1/admin/settings/admin-access': [w('exposure', ['loopback', 'lan', 'external']), f('passwordEnabled', 'bool', 'Required', 'passwordConfigured'), { ...f('username', 'text'), keptWhenEmpty: true }, f('password', 'text')],
  '/api/v1/admin/settings/announcement': [f('enabled', 'bool'), f('intervalDays', 'int'), f('maxDeliveries', 'int'), f('sender', 'text'), f('body', 'text')],
  '/api/v1/admin/settings/ban': [f('defaultBanTimeoutSecs', 'int')],
  '/api/v1/admin/settings/channel': [f('showOperators', 'bool'), f('inviteAlias', 'text'), { ...f('policyRevision', 'int'), hidden: true }, f('userChannelMembershipCap', 'int'), f('serverChannelCountCap', 'int'), f('channelMessageByteLimit', 'int'), f('channelCreationEnabled', 'bool'), f('anonymousLeechIdentity', 'bool', 'Defaulted'), f('anonymousUserCap', 'int', 'Defaulted'), f('channelRtfEnabled', 'bool'), f('prependChannelHash', 'bool', 'Defaulted'), f('listallForUsers', 'bool', 'Defaulted'), f('keywordFileAutojoinEnabled', 'bool'), f('keywordFileAutojoinPrefix', 'text'), f('forceEnterEnabled', 'bool', 'Defaulted'), f('forceEnterConfinementEnabled', 'bool', 'Defaulted'), f('forceEnterMembershipGateEnabled', 'bool', 'Defaulted'), f('forceEnterExcludeFromMembershipGate', 'bool', 'Defaulted'), rows('forceEnterRules', [{ key: 'channelName', kind: 'text' }, { key: 'levels', kind: 'words', words: LEVEL_WORDS }], 'Defaulted'), f('chatFloodEnabled', 'bool'), f('chatFloodWindowSeconds', 'int'), f('chatFloodSameMessageCount', 'int'), f('chatFloodTotalMessageCount', 'int'), f('chatFloodMuteMinutes', 'int'), f('chatTimestamp', 'bool', 'Defaulted'), f('channelLogEnabled', 'bool', 'Defaulted'), f('channelLogRetentionDays', 'int', 'Defaulted')],
  '/api/v1/admin/settings/client-blocklist': [rows('rules', [{ key: 'enabled', kind: 'bool' }, { key: 'pattern', kind: 'text' }, { key: 'matchMode', kind: 'word', words: ['exact', 'prefix', 'contains'] }, { key: 'rejectionMessage', kind: 'text' }, { key: 'comment', kind: 'text' }])],
  '/api/v1/admin/settings/consent': [f('enabled', 'bool'), f('body', 'text'), f('acceptPhrase', 'text'), f('chatBlock', 'bool'), f('transferBlock', 'bool'), f('mistypeBanEnabled', 'bool'), f('mistypeBanAttempts', 'int'), f('mistypeBanHours', 'int'), f('retentionDays', 'int')],
  '/api/v1/admin/settings/console': [f('consoleUsername', 'text'), f('consoleSpeed', 'int'), f('consoleLinkPassword', 'text', 'Defaulted')],
  '/api/v1/admin/settings/extended-report': [f('enabled', 'bool'), f('port', 'int'), f('hideSmallOrHub', 'bool'), f('trueStats', 'bool')],
  '/api/v1/admin/settings/filename-blocklist': [f('rules', 'lines'), f('enabled', 'bool')],
  '/api/v1/admin/settings/generated-password': [f('enabled', 'bool'), f('secret', 'text', 'Defaulted')],
  '/api/v1/admin/settings/leech-history': [f('enabled', 'bool')],
  '/api/v1/admin/settings/level-names': [{ ...f('roleDisplayNames', 'lines'), slots: LEVEL_NAME_SLOTS }],
  '/api/v1/admin/settings/listener': [rows('endpoints', [{ key: 'address', kind: 'text' }, { key: 'port', kind: 'int' }]), f('maxSessions', 'int'), f('loginTimeoutSeconds', 'int'), f('maxConnectionsPerIp', 'int'), f('maxNewLoginsPerMinute', 'int'), f('reconnectCooldownEnabled', 'bool'), f('listenIpv6', 'bool', 'DefaultedOrNull')],
  '/api/v1/admin/settings/local2global': [f('moderatorOnly', 'bool'), f('externalAddress', 'text', 'DefaultedOrNull')],
  '/api/v1/admin/settings/logging': [f('retentionDays', 'int'), f('wallopServerBans', 'bool', 'DefaultedOrNull')],
  '/api/v1/admin/settings/login': [f('allowUnregistered', 'bool'), f('allowTwoByteUsername', 'bool'), f('multiLoginEnabled', 'bool'), w('unregisteredLevel', ['user', 'leech']), f('commonPasswordEnabled', 'bool'), f('commonPassword', 'text')],
  '/api/v1/admin/settings/login-notice': [f('enabled', 'bool'), f('sender', 'text'), f('body', 'text')],
  '/api/v1/admin/settings/minimum-share': [f('banMinFiles', 'int', 'Optional'), f('banMinBytes', 'int', 'Optional'), f('leechMinFiles', 'int', 'Optional'), f('leechMinBytes', 'int', 'Optional'), f('graceSecs', 'int'), w('banCombination', ['or', 'and']), w('leechCombination', ['or', 'and'])],
  '/api/v1/admin/settings/motd': [f('body', 'text')],
  '/api/v1/admin/settings/msgserv': [f('enabled', 'bool')],
  '/api/v1/admin/settings/password-rules': [f('minimumLengthEnabled', 'bool'), f('minimumLength', 'int'), f('deniedPasswords', 'lines')],
  '/api/v1/admin/settings/points': [f('enabled', 'bool'), f('initialGrant', 'int'), f('channelMessageCredit', 'int'), f('acceptedSearchCost', 'int'), f('transferRequesterCost', 'int'), f('transferSharerReward', 'int'), f('userTransferModPlusOnly', 'bool'), f('negativeLimit', 'int'), ...pointBlock('searchBlock'), ...pointBlock('browseQueueBlock')],
  '/api/v1/admin/settings/private-message': [f('byteLimit', 'int')],
  '/api/v1/admin/settings/protocol-language': [f('name', 'text'), w('locale', ['ja-JP', 'en'], 'Defaulted')],
  '/api/v1/admin/settings/redirect': [f('redirectEnabled', 'bool'), rows('redirectPorts', [{ key: '', kind: 'int' }])],
  '/api/v1/admin/settings/search': [f('searchDefaultResults', 'int'), f('searchPerOwnerResultCapEnabled', 'bool'), f('searchPerOwnerResultCap', 'int'), f('remoteSearchEnabled', 'bool'), f('remoteSearchMaxResults', 'int'), f('combinedQueryRateLimitEnabled', 'bool'), f('combinedQueryRateLimit', 'int'), f('browseMaxResultsEnabled', 'bool'), f('browseMaxResults', 'int'), f('remoteBrowseMaxResultsEnabled', 'bool'), f('remoteBrowseMaxResults', 'int')],
  '/api/v1/admin/settings/server-name': [f('serverName', 'text'), f('displayName', 'text')],
  '/api/v1/admin/settings/share-limits': [f('perUserCap', 'int', 'Optional'), f('serverTotalCap', 'int', 'Optional'), f('shareSearchPaused', 'bool', 'Defaulted')],
  '/api/v1/admin/settings/smtp': [f('host', 'text'), f('port', 'int'), w('transportSecurity', ['none', 'STARTTLS', 'implicit TLS']), w('authMode', ['none', 'username/password']), f('username', 'text', 'Defaulted'), f('password', 'text', 'Defaulted'), f('senderAddress', 'text', 'Defaulted')],
  '/api/v1/admin/settings/startup-browser': [f('enabled', 'bool')],
  '/api/v1/admin/settings/tolvane-compat': [f('cryptidLoginEnabled', 'bool'), f('cryptidKey', 'text', 'Defaulted')],
  '/api/v1/admin/settings/transfer-request-limit': [f('enabled', 'bool'), f('windowMinutes', 'int'), f('requestCount', 'int'), f('blockDuration', 'int'), w('blockUnit', ['minutes', 'hours', 'days']), w('method', ['block', 'leech', 'ban'], 'Defaulted'), f('banMinutes', 'int', 'Defaulted')],
  '/api/v1/admin/settings/update-check': [f('enabled', 'bool'), f('endpoint', 'text')],
  '/api/v1/admin/settings/upnp': [f('enabled', 'bool')],
  '/api/v1/admin/settings/user-id-blacklist': [f('enabled', 'bool'), f('fragments', 'lines')],
  '/api/v1/admin/settings/zozi-diz-tls': [f('enabled', 'bool')],
  '/api/v1/admin/startup-registration': [f('enabled', 'bool')],
  '/api/v1/admin/users/registered/{id}/level': [f('level', 'int')],
  '/api/v1/admin/users/{id}/password': [f('password', 'text')],
  '/api/v1/admin/users/{id}/recovery-email': [f('address', 'text')],
  '/api/v1/settings/log-output': [f('loginLogout', 'bool'), f('searchRequests', 'bool'), f('fileTransfers', 'bool'), f('browse', 'bool', 'Defaulted'), f('adminActions', 'bool', 'Defaulted'), { ...f('hiddenNoticeModes', 'lines', 'Defaulted'), wordsFrom: 'availableNoticeModes', wordTexts: 'noticeMode' }, { ...f('diagnosticLogExpiresAt', 'int', 'DefaultedOrNull'), hidden: true }, { ...w('diagnosticLogSpan', ['', 'off', '1h', '6h', '24h'], 'DefaultedOrNull'), unset: true }],
  '/api/v1/settings/ui-locale': [f('locale', 'text')],
};
