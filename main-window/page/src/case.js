// "qevo_connection_status" -> "qevoConnectionStatus", through objects and arrays alike.
export function snakeToCamel(key) {
  return key.replace(/_([a-z])/g, (_, letter) => letter.toUpperCase());
}

export function keysToCamel(value) {
  if (Array.isArray(value)) return value.map(keysToCamel);
  if (value !== null && typeof value === 'object') {
    return Object.fromEntries(
      Object.entries(value).map(([key, inner]) => [snakeToCamel(key), keysToCamel(inner)]),
    );
  }
  return value;
}
