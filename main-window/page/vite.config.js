import { pageConfig } from '@wendmere/page-kit/vite';

// Seven files: the document, the script, the style sheet and four pictures.
export default pageConfig();
