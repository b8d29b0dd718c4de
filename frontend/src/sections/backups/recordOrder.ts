// Backup records as both sections list them: by name descending (names sort in time order, so the
// newest comes first), then by path descending.
export function newestFirst<T extends { Name: string; Path: string }>(list: T[]): T[] {
  return [...list].sort((a, b) => (a.Name === b.Name ? b.Path.localeCompare(a.Path) : b.Name < a.Name ? -1 : 1))
}
