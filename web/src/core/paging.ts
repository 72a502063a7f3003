// Paging of the administration lists: pages follow `nextCursor`; a cursor
// the server no longer knows starts the walk again at page one.
import { isObject, type Json } from './json';

export interface ListPage {
  rows: { [key: string]: Json }[];
  nextCursor: string | null;
  totalCount: Json;
  observedAtUtc: string;
}

export function decodeListPage(data: Json): ListPage | null {
  if (!isObject(data) || !Array.isArray(data.rows)) return null;
  const rows = data.rows.filter(isObject);
  const next = data.nextCursor;
  return {
    rows,
    nextCursor: typeof next === 'string' ? next : null,
    totalCount: data.totalCount ?? rows.length,
    observedAtUtc: typeof data.observedAtUtc === 'string' ? data.observedAtUtc : '',
  };
}

export const RESTART_CODES: ReadonlySet<string> = new Set(['expired_cursor', 'invalid_cursor']);

export interface ListPolicy {
  allowedPageSizes: number[];
  refreshIntervalsSeconds: number[];
  defaultPageSize: number;
  operationLogDisplayLimit: number;
}

export const DEFAULT_LIST_POLICY: ListPolicy = {
  allowedPageSizes: [100, 200, 500],
  refreshIntervalsSeconds: [5],
  defaultPageSize: 200,
  operationLogDisplayLimit: 1000,
};

const numbers = (v: Json | undefined): number[] | null =>
  Array.isArray(v) && v.every((n) => typeof n === 'number') ? (v as number[]) : null;

export function decodeListPolicy(v: Json | undefined): ListPolicy {
  if (!isObject(v)) return DEFAULT_LIST_POLICY;
  return {
    allowedPageSizes: numbers(v.allowedPageSizes) ?? DEFAULT_LIST_POLICY.allowedPageSizes,
    refreshIntervalsSeconds: numbers(v.refreshIntervalsSeconds) ?? DEFAULT_LIST_POLICY.refreshIntervalsSeconds,
    defaultPageSize: typeof v.defaultPageSize === 'number' ? v.defaultPageSize : DEFAULT_LIST_POLICY.defaultPageSize,
    operationLogDisplayLimit:
      typeof v.operationLogDisplayLimit === 'number' ? v.operationLogDisplayLimit : DEFAULT_LIST_POLICY.operationLogDisplayLimit,
  };
}
