// The documents of the administration lists, each read once into typed rows:
// the list views show and act on these, never on the raw answer. A row that
// lacks a member the view relies on is not a row of that list (null); a
// member the server may leave empty reads as null.
// Used by the list views; pure functions.
import { isObject, type Json } from './json';

type Doc = { [key: string]: Json };
type Count = number | bigint;

const text = (v: Json | undefined): string | null => (typeof v === 'string' ? v : null);
const count = (v: Json | undefined): Count | null => (typeof v === 'number' || typeof v === 'bigint' ? v : null);
const flag = (v: Json | undefined): boolean | null => (typeof v === 'boolean' ? v : null);

// The rows of a list answer under `member`, each through `decode`; rows that
// do not decode are counted, so that the view can say it could not show them.
export interface Decoded<T> {
  rows: T[];
  unreadable: number;
}
export function decodeRows<T>(data: Json, member: string, decode: (row: Json) => T | null): Decoded<T> | null {
  if (!isObject(data)) return null;
  const list = data[member];
  if (!Array.isArray(list)) return null;
  const rows: T[] = [];
  for (const r of list) {
    const row = decode(r);
    if (row !== null) rows.push(row);
  }
  return { rows, unreadable: list.length - rows.length };
}

// GET /admin/guild-peers: {rows, running, availability}.
export type GuildPeerRow = {
  hostname: string;
  port: number;
  connectHost: string | null;
  enabled: boolean;
  autoReconnect: boolean;
  comment: string;
  remoteAbbreviation: string | null;
  // The live state word ("disconnected", "connecting", "connected", …) and
  // the last error, from the row's status document.
  state: string | null;
  direction: string | null;
  users: Count | null;
  lastError: string | null;
};
export function decodeGuildPeer(v: Json): GuildPeerRow | null {
  if (!isObject(v)) return null;
  const hostname = text(v.hostname);
  const port = count(v.port);
  if (hostname === null || typeof port !== 'number') return null;
  const status: Doc = isObject(v.status) ? v.status : {};
  return {
    hostname,
    port,
    connectHost: text(v.connectHost),
    enabled: v.enabled !== false,
    autoReconnect: v.autoReconnect !== false,
    comment: text(v.comment) ?? '',
    remoteAbbreviation: text(v.remoteAbbreviation),
    state: text(status.state),
    direction: text(status.direction),
    users: count(status.users),
    lastError: text(status.lastError),
  };
}
export function decodeGuildPeers(data: Json): (Decoded<GuildPeerRow> & { running: boolean }) | null {
  const decoded = decodeRows(data, 'rows', decodeGuildPeer);
  if (!decoded || !isObject(data)) return null;
  return { ...decoded, running: data.running === true };
}

// GET /admin/users/online: one row per online user.
export type OnlineUserRow = {
  id: string;
  name: string;
  levelName: string;
  level: Count | null;
  sharedFileCount: Count | null;
  clientSoftware: string | null;
  // The speed as the client reported it: a word or a number.
  reportedSpeed: string | Count | null;
  ipAddress: string | null;
  serverName: string | null;
  muzzled: boolean | null;
  cloaked: boolean | null;
  terminalCount: Count | null;
};
export function decodeOnlineUser(v: Json): OnlineUserRow | null {
  if (!isObject(v)) return null;
  const name = text(v.name);
  if (name === null) return null;
  const id = v.id === undefined || v.id === null ? name : String(v.id);
  return {
    id,
    name,
    levelName: text(v.levelName) ?? '',
    level: count(v.level),
    sharedFileCount: count(v.sharedFileCount),
    clientSoftware: text(v.clientSoftware),
    reportedSpeed: text(v.reportedSpeed) ?? count(v.reportedSpeed),
    ipAddress: text(v.ipAddress),
    serverName: text(v.serverName),
    muzzled: flag(v.muzzled),
    cloaked: flag(v.cloaked),
    terminalCount: count(v.terminalCount),
  };
}

// GET /admin/users/registered: one row per account.
export type RegisteredUserRow = {
  id: string;
  username: string;
  levelName: string;
  level: Count | null;
  pointBalance: Count | null;
  downloads: Count | null;
  uploads: Count | null;
  lastIpAddress: string | null;
  lastVisitUtc: string | null;
  onlineRate: Count | null;
  isFriend: boolean;
  muzzled: boolean;
  cloaked: boolean;
  passwordUnset: boolean;
};
// The time an account is stored with until its owner first logs in (and the
// time a linked server's unreadable time stands for): no visit, not a date.
export const NEVER_VISITED_UTC = '2000-01-01T05:00:00Z';
const visitTime = (v: string | null): string | null => (v === NEVER_VISITED_UTC ? null : v);

export function decodeRegisteredUser(v: Json): RegisteredUserRow | null {
  if (!isObject(v)) return null;
  const id = text(v.id);
  const username = text(v.username);
  if (id === null || username === null) return null;
  const transfer: Doc = isObject(v.transfer) ? v.transfer : {};
  return {
    id,
    username,
    levelName: text(v.levelName) ?? '',
    level: count(v.level),
    pointBalance: count(v.pointBalance),
    downloads: count(transfer.downloads),
    uploads: count(transfer.uploads),
    lastIpAddress: text(v.lastIpAddress),
    lastVisitUtc: visitTime(text(v.lastVisitUtc)),
    onlineRate: count(v.onlineRate),
    isFriend: v.isFriend === true,
    muzzled: v.muzzled === true,
    cloaked: v.cloaked === true,
    passwordUnset: v.passwordUnset === true,
  };
}

// GET /admin/bans: a ban by name, by address, or both.
export type BanRow = {
  id: string;
  username: string | null;
  ipAddress: string | null;
  bannedAtUtc: string | null;
  expiresAtUtc: string | null;
  reason: string;
};
export function decodeBan(v: Json): BanRow | null {
  if (!isObject(v)) return null;
  const id = text(v.id);
  const username = text(v.username);
  const ipAddress = text(v.ipAddress);
  if (id === null || (username === null && ipAddress === null)) return null;
  return { id, username, ipAddress, bannedAtUtc: text(v.bannedAtUtc), expiresAtUtc: text(v.expiresAtUtc), reason: text(v.reason) ?? '' };
}

// GET /admin/channels: live and registered channels.
export type ChannelRow = {
  id: string;
  name: string;
  memberCount: Count | null;
  capacity: Count | null;
  requiredLevelName: string | null;
  requiredLevel: string | null;
  private: boolean;
  registered: boolean;
  anonymous: boolean;
  topic: string;
  motd: string;
  motdEditable: boolean;
};
export function decodeChannel(v: Json): ChannelRow | null {
  if (!isObject(v)) return null;
  const name = text(v.name);
  if (name === null) return null;
  const state: Doc = isObject(v.state) ? v.state : {};
  return {
    id: text(v.id) ?? name,
    name,
    memberCount: count(v.memberCount),
    capacity: count(v.capacity),
    requiredLevelName: text(v.requiredLevelName),
    requiredLevel: text(v.requiredLevel),
    private: v.private === true,
    registered: state.registered === true,
    anonymous: state.anonymous === true,
    topic: text(v.topic) ?? '',
    motd: text(v.motd) ?? '',
    motdEditable: v.motdEditable === true,
  };
}

// GET /admin/linked-servers: the stored links with their live state.
export type LinkedServerRow = {
  id: string;
  hostname: string;
  port: number;
  state: string | null;
  stateVia: string | null;
  lastError: string | null;
  userCount: Count | null;
  fileCount: Count | null;
  authMode: string | null;
  comment: string;
  enabled: boolean;
  hasPassword: boolean;
  lanOverrideIp: string | null;
  compressionMode: string | null;
  autoReconnect: boolean;
  reconnectSeconds: Count | null;
  redirectTarget: boolean;
};
export function decodeLinkedServer(v: Json): LinkedServerRow | null {
  if (!isObject(v)) return null;
  const hostname = text(v.hostname);
  const port = count(v.port);
  if (hostname === null || typeof port !== 'number') return null;
  return {
    id: text(v.id) ?? `[${hostname}]:${port}`,
    hostname,
    port,
    state: text(v.state),
    stateVia: text(v.stateVia),
    lastError: text(v.lastError),
    userCount: count(v.userCount),
    fileCount: count(v.fileCount),
    authMode: text(v.authMode),
    comment: text(v.comment) ?? '',
    enabled: v.enabled === true,
    hasPassword: v.hasPassword === true,
    lanOverrideIp: text(v.lanOverrideIp),
    compressionMode: text(v.compressionMode),
    autoReconnect: v.autoReconnect === true,
    reconnectSeconds: count(v.reconnectSeconds),
    redirectTarget: v.redirectTarget === true,
  };
}

// GET /admin/access-control/rules: {rules}.
export type AccessRuleRow = { id: Count; value: string; kind: string | null; action: string; enabled: boolean };
export function decodeAccessRule(v: Json): AccessRuleRow | null {
  if (!isObject(v)) return null;
  const id = count(v.id);
  const value = text(v.value);
  const action = text(v.action);
  if (id === null || value === null || action === null) return null;
  return { id, value, kind: text(v.kind), action, enabled: v.enabled === true };
}
export const decodeAccessRules = (data: Json) => decodeRows(data, 'rules', decodeAccessRule);
